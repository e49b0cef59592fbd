# The installed program and its Debian package (scripts/build_package.sh).
#
#   <prefix>/lib/sonaris/     sonaris, sonaris-cli, libsonaris_core.so, the engine module
#                             and ONNX Runtime (found through the run-time path $ORIGIN)
#   <prefix>/bin/             links to the two programs
#   <prefix>/share/sonaris/   read-only data: gui_data (fonts, chimes, the model catalogue)
#                             and lib_v5 (the built-in band parameter sets)
#
# Installed, the program reads its data from share/sonaris and writes settings, models and
# presets into the user's data folder (~/.local/share/Sonaris).

# `cmake --install` and the package build only what they install, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(SONARIS_INSTALL_LIB_DIR lib/sonaris)
set(SONARIS_INSTALL_DATA_DIR share/sonaris)

set(_snx_install_targets sonaris-cli sonaris_core)
if(TARGET sonaris)
  list(APPEND _snx_install_targets sonaris sonaris_engines)
endif()
set_target_properties(${_snx_install_targets} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${_snx_install_targets}
        RUNTIME DESTINATION ${SONARIS_INSTALL_LIB_DIR}
        LIBRARY DESTINATION ${SONARIS_INSTALL_LIB_DIR})
# The build tree's own run-time paths (ONNX Runtime's link folder among them) must not
# reach the installed files: everything they load lies beside them.
install(CODE "set(_snx_lib_dir \"${SONARIS_INSTALL_LIB_DIR}\")")
install(CODE [[
  foreach(f sonaris sonaris-cli libsonaris_core.so libsonaris_engines.so)
    set(p "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_snx_lib_dir}/${f}")
    if(EXISTS "${p}")
      file(RPATH_SET FILE "${p}" NEW_RPATH "$ORIGIN")
    endif()
  endforeach()
]])
# the library ships without its SONAME's file name: install it under that name
get_filename_component(_snx_ort_file ${ONNXRUNTIME_LIBRARY} REALPATH)
install(FILES ${_snx_ort_file} DESTINATION ${SONARIS_INSTALL_LIB_DIR} RENAME libonnxruntime.so.1)

set(_snx_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_snx_pkg_dir}/bin)
foreach(program sonaris sonaris-cli)
  if(TARGET ${program})
    file(CREATE_LINK ../${SONARIS_INSTALL_LIB_DIR}/${program} ${_snx_pkg_dir}/bin/${program} SYMBOLIC)
    install(FILES ${_snx_pkg_dir}/bin/${program} DESTINATION bin)
  endif()
endforeach()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/gui_data ${CMAKE_SOURCE_DIR}/data/lib_v5
        DESTINATION ${SONARIS_INSTALL_DATA_DIR} PATTERN .keep EXCLUDE)
if(EXISTS ${CMAKE_SOURCE_DIR}/third_party/fonts)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/third_party/fonts/ DESTINATION ${SONARIS_INSTALL_DATA_DIR}/gui_data/fonts)
endif()

if(TARGET sonaris)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/sonaris.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/sonaris.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()
# manual pages are stored compressed
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT ${_snx_pkg_dir}/sonaris-cli.1.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/packaging/sonaris-cli.1 > ${_snx_pkg_dir}/sonaris-cli.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/sonaris-cli.1 VERBATIM)
add_custom_target(manual_page DEPENDS ${_snx_pkg_dir}/sonaris-cli.1.gz)
add_dependencies(sonaris-cli manual_page)
install(FILES ${_snx_pkg_dir}/sonaris-cli.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sonaris)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split recorded music into stems with pretrained networks")
set(CPACK_PACKAGE_DESCRIPTION
    "Sonaris splits recorded music into stems (vocals and instrumental, or drums, bass, other, guitar and piano) with pretrained neural networks on an ordinary CPU. It has a window, sonaris, and a headless command line, sonaris-cli. Models are downloaded from its download centre or put into ~/.local/share/Sonaris/models.")
set(CPACK_PACKAGE_CONTACT "Sonaris developers <sonaris@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/sonaris")
# the Debian packages of the libraries the binaries link, found by dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# (dpkg-shlibdeps runs in the staging folder; the private libraries are found there)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${SONARIS_INSTALL_LIB_DIR})
# loaded at run time, not linked: certificates for downloads, a fast BLAS for the tensor library
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libopenblas0-pthread, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
