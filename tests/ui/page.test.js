// The page and its module graph, read as files: every import is relative
// (the page must work under a sub-path), the page preloads exactly the
// modules that app.js reaches, and nothing is inline (the gateway's
// Content-Security-Policy would refuse it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/web/ui');
const read = (name) => readFileSync(path.join(ui, name), 'utf8');

function importsOf(name) {
  const text = read(name);
  const specs = [...text.matchAll(/(?:^|\n)\s*(?:import|export)\s[^'"]*?from\s*'([^']+)'/g)].map((m) => m[1]);
  specs.push(...[...text.matchAll(/import\(\s*'([^']+)'\s*\)/g)].map((m) => m[1]));
  return specs;
}

function graph() {
  const seen = new Set();
  const walk = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    for (const from of importsOf(name)) {
      assert.match(from, /^\.\.?\//, `${name} imports ${from}: only relative paths work under a sub-path`);
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(name), from));
      if (!target.startsWith('vendor/')) walk(target);
      else seen.add(target);
    }
  };
  walk('app.js');
  return seen;
}

test('the page preloads exactly the modules that app.js reaches', () => {
  const page = read('index.html');
  const preloads = [...page.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(new Set(preloads), graph());
});

test('nothing inline and no absolute paths in the page', () => {
  const page = read('index.html');
  assert.doesNotMatch(page, /<script(?![^>]*\ssrc=)[^>]*>/, 'inline script');
  assert.doesNotMatch(page, /<style|\sstyle=|\son[a-z]+=/, 'inline style or handler');
  for (const m of page.matchAll(/\s(?:href|src)="([^"]+)"/g)) assert.doesNotMatch(m[1], /^(\/|[a-z]+:)/, m[1]);
});

test('components and views reach the libraries only through ui.js', () => {
  for (const dir of ['components', 'views']) {
    for (const file of readdirSync(path.join(ui, dir))) {
      for (const from of importsOf(`${dir}/${file}`)) assert.doesNotMatch(from, /vendor\//, `${dir}/${file}`);
    }
  }
});

// Browsers take a rule inside another as nested CSS, so a brace lost in a
// merge silently scopes every later rule under the unclosed one.
test('the style sheet nests rules only inside at-rules and closes every brace', () => {
  const css = read('style.css').replace(/\/\*[\s\S]*?\*\//g, '');
  const open = [];
  let text = '';
  for (const ch of css) {
    if (ch === '{') {
      const selector = text.split(';').at(-1).trim();
      const outer = open.at(-1);
      assert.ok(!outer || outer.startsWith('@'), `"${selector}" inside "${outer}"`);
      open.push(selector);
      text = '';
    } else if (ch === '}') {
      assert.ok(open.length, 'a closing brace without an opening one');
      open.pop();
      text = '';
    } else {
      text += ch;
    }
  }
  assert.deepEqual(open, [], 'unclosed');
});
