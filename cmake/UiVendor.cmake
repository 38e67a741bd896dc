# Copies the front end's browser libraries from node_modules into OUT (the
# embedded ui/vendor folder): Preact, its hooks and htm as ES modules whose
# imports name the copied files, their licences and a read-me.
# Run as: cmake -DMODULES=node_modules -DOUT=dir -P UiVendor.cmake
function(package_version dir var)
  file(READ ${MODULES}/${dir}/package.json json)
  string(JSON v GET "${json}" version)
  set(${var} ${v} PARENT_SCOPE)
endfunction()

# A module of the library, with "preact" imports pointing at ./preact.js and
# without its source-map comment (the maps are not shipped).
function(copy_module from to)
  file(READ ${MODULES}/${from} text)
  string(REGEX REPLACE "from *\"preact\"" "from\"./preact.js\"" text "${text}")
  string(REGEX REPLACE "from *'preact'" "from'./preact.js'" text "${text}")
  string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*\n?$" "\n" text "${text}")
  string(REGEX MATCH "(import|from) *[\"'][^.][^\"']*[\"']" bare "${text}")
  if(bare)
    message(FATAL_ERROR "${from} keeps a bare import after rewriting: ${bare}")
  endif()
  file(WRITE ${OUT}/${to} "${text}")
endfunction()

package_version(preact preact_version)
package_version(htm htm_version)
file(MAKE_DIRECTORY ${OUT})
copy_module(preact/dist/preact.module.js preact.js)
copy_module(preact/hooks/dist/hooks.module.js hooks.js)
copy_module(htm/dist/htm.module.js htm.js)
file(COPY_FILE ${MODULES}/preact/LICENSE ${OUT}/LICENSE-preact)
file(COPY_FILE ${MODULES}/htm/LICENSE ${OUT}/LICENSE-htm)
file(WRITE ${OUT}/README.md "\
# Browser libraries of the web UI

The build copies these files from the npm packages that package-lock.json
pins; nothing here is edited by hand.

| file | package | licence |
|---|---|---|
| preact.js | preact ${preact_version} (dist/preact.module.js) | MIT, LICENSE-preact |
| hooks.js | preact ${preact_version} (hooks/dist/hooks.module.js) | MIT, LICENSE-preact |
| htm.js | htm ${htm_version} (dist/htm.module.js) | Apache-2.0, LICENSE-htm |

The copies differ from the packages' files in two ways: imports of
\"preact\" name the relative file ./preact.js, so that the browser loads the
modules without an import map or a bundler, and the source-map comments are
gone (the maps are not shipped).
")
