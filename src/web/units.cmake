# The gateway's self-contained units: listen addresses and host checks,
# connection limits, the state directory, the TLS certificate, the password
# store, sessions and the login limiter.
add_library(ostrel_web_units STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statedir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tlscert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ratelimit.cpp
)
target_include_directories(ostrel_web_units PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ostrel_web_units
  PUBLIC ostrel_base Boost::url
  PRIVATE dep_ssl dep_crypto dep_argon2 dep_sodium ostrel_warnings)
