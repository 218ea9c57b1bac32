# Names and places of the fake plug-ins, and zukron_use_fake_plugins(). Kept
# apart from CMakeLists.txt so folders configured earlier (standins/demo) can
# use the function too: it only names targets, which may be defined later.
include_guard(GLOBAL)

set(ZUKRON_FAKE_PLUGIN_DIR ${CMAKE_BINARY_DIR}/standins/plugins CACHE INTERNAL
  "Folder of the fake plug-in libraries")
set(ZUKRON_FAKE_PLUGIN_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/include CACHE INTERNAL
  "Folder of zukron_fakes.h")
get_filename_component(ZUKRON_PLUGIN_HEADER_DIR
  ${CMAKE_CURRENT_LIST_DIR}/../../zukron_engine/source/zukron_engine/include ABSOLUTE)
set(ZUKRON_PLUGIN_HEADER_DIR ${ZUKRON_PLUGIN_HEADER_DIR} CACHE INTERNAL "Folder of zukron/zukron_plugin.h")
# File names without "lib" and ".so"; target names are zufake_<name without "fake_">.
set(ZUKRON_FAKE_PLUGIN_NAMES
  fake_tk_full fake_tk_basic fake_tk_broken fake_servo fake_servo_broken
  fake_tr_alpha fake_tr_beta fake_tr_alpha_dup fake_tr_v1 fake_tr_threaded fake_tr_broken fake_tr_gated
  CACHE INTERNAL "Fake plug-in libraries")

# zukron_use_fake_plugins(<target>): builds the fakes before <target> and gives
# it zukron_fakes.h and one compile definition per library path
# (ZUKRON_FAKE_TK_FULL="/.../libfake_tk_full.so", ...) plus ZUKRON_FAKE_PLUGIN_DIR.
function(zukron_use_fake_plugins target)
  add_dependencies(${target} zufake_plugins)
  target_include_directories(${target} PRIVATE ${ZUKRON_FAKE_PLUGIN_INCLUDE} ${ZUKRON_PLUGIN_HEADER_DIR})
  set(defs ZUKRON_FAKE_PLUGIN_DIR="${ZUKRON_FAKE_PLUGIN_DIR}")
  foreach(name IN LISTS ZUKRON_FAKE_PLUGIN_NAMES)
    string(REGEX REPLACE "^fake_" "" short ${name})
    string(TOUPPER ${short} upper)
    list(APPEND defs ZUKRON_FAKE_${upper}="${ZUKRON_FAKE_PLUGIN_DIR}/lib${name}.so")
  endforeach()
  target_compile_definitions(${target} PRIVATE ${defs})
endfunction()
