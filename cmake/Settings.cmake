# Build-time settings of the daemon. Nothing is read at run time: the values below are
# compiled into one generated source file per daemon build.
#
# QUILLMOOR_PROFILE=dev points the socket, the companion and the peer executable into
# the build tree and trusts the configuring user, so that the daemon runs without root.

set(QUILLMOOR_PROFILE "production" CACHE STRING "production or dev")
set_property(CACHE QUILLMOOR_PROFILE PROPERTY STRINGS production dev)

if(QUILLMOOR_PROFILE STREQUAL "dev")
  execute_process(COMMAND id -u OUTPUT_VARIABLE _quillmoor_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_socket_dir "${CMAKE_BINARY_DIR}/run")
  set(_companion "${CMAKE_BINARY_DIR}/Quillmoor.app")
  set(_peer "${CMAKE_BINARY_DIR}/quillmoorctl")
  set(_owner "${_quillmoor_uid}")
  set(_group "")
else()
  set(_socket_dir "/run")
  set(_companion "/Applications/Quillmoor.app")
  set(_peer "")
  set(_owner "0")
  set(_group "quillmoor")
endif()

set(QUILLMOOR_APP_GROUP "group.org.quillmoor" CACHE STRING "application-group identifier")
set(QUILLMOOR_SOCKET_DIR "${_socket_dir}" CACHE PATH "folder of the listening socket")
set(QUILLMOOR_COMPANION_APP "${_companion}" CACHE PATH "the companion application's location")
set(QUILLMOOR_PEER_EXECUTABLE "${_peer}" CACHE FILEPATH "the only program the daemon serves (empty: <companion>/Contents/MacOS/Quillmoor)")
set(QUILLMOOR_PEER_OWNER_UID "${_owner}" CACHE STRING "owner of the peer executable and its folders")
set(QUILLMOOR_PEER_SHA256 "" CACHE STRING "optional SHA-256 pin of the peer executable")
set(QUILLMOOR_PEER_GROUP "${_group}" CACHE STRING "group the companion runs set-group-ID as (empty skips the test)")

if(QUILLMOOR_PEER_EXECUTABLE STREQUAL "")
  set(QUILLMOOR_PEER_EXECUTABLE "${QUILLMOOR_COMPANION_APP}/Contents/MacOS/Quillmoor")
endif()

if(QUILLMOOR_PROFILE STREQUAL "dev")
  # A companion bundle for the dev daemon, so that the Dock-flag command has a file to edit.
  if(NOT EXISTS "${QUILLMOOR_COMPANION_APP}/Contents/Info.plist")
    file(MAKE_DIRECTORY "${QUILLMOOR_COMPANION_APP}/Contents")
    configure_file("${CMAKE_CURRENT_LIST_DIR}/dev-Info.plist" "${QUILLMOOR_COMPANION_APP}/Contents/Info.plist" COPYONLY)
  endif()
  file(MAKE_DIRECTORY "${QUILLMOOR_SOCKET_DIR}")
endif()

# quillmoor_settings(<target> [PEER_EXECUTABLE path] [PEER_GROUP name] [SOCKET_DIR dir])
# makes an object library holding one Settings value. The daemon built for tests links
# another one, naming a test program as its peer.
function(quillmoor_settings target)
  cmake_parse_arguments(ARG "" "PEER_EXECUTABLE;PEER_GROUP;SOCKET_DIR" "" ${ARGN})
  set(SETTINGS_PEER_EXECUTABLE "${QUILLMOOR_PEER_EXECUTABLE}")
  set(SETTINGS_PEER_GROUP "${QUILLMOOR_PEER_GROUP}")
  set(SETTINGS_SOCKET_DIR "${QUILLMOOR_SOCKET_DIR}")
  if(DEFINED ARG_PEER_EXECUTABLE)
    set(SETTINGS_PEER_EXECUTABLE "${ARG_PEER_EXECUTABLE}")
  endif()
  if(DEFINED ARG_PEER_GROUP)
    set(SETTINGS_PEER_GROUP "${ARG_PEER_GROUP}")
  endif()
  if(DEFINED ARG_SOCKET_DIR)
    set(SETTINGS_SOCKET_DIR "${ARG_SOCKET_DIR}")
  endif()
  set(out "${CMAKE_BINARY_DIR}/generated/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/settings.cpp.in" "${out}" @ONLY)
  add_library(${target} OBJECT "${out}")
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
endfunction()
