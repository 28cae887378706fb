# What `cmake --install` puts in place besides the program (src/CMakeLists.txt
# installs that), and the Debian package: `cmake --build <build> --target package`.
# Everything shipped belongs to the install component "quenlow"; the package
# holds that component alone.

include(GNUInstallDirs)

set(QUENLOW_APP_ID org.orvantis.Quenlow)
set(QUENLOW_DEBIAN_RELEASE 1)
set(QUENLOW_DEBIAN_VERSION ${PROJECT_VERSION}-${QUENLOW_DEBIAN_RELEASE})
set(QUENLOW_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quenlow)
set(res ${PROJECT_SOURCE_DIR}/res)
set(generated ${PROJECT_BINARY_DIR}/package)

# The desktop entry, the icon under the same reverse-DNS name, the metainfo.
install(FILES ${res}/${QUENLOW_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT quenlow)
install(FILES ${res}/quenlow.png RENAME ${QUENLOW_APP_ID}.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/32x32/apps COMPONENT quenlow)
configure_file(${res}/${QUENLOW_APP_ID}.metainfo.xml ${generated}/${QUENLOW_APP_ID}.metainfo.xml @ONLY)
install(FILES ${generated}/${QUENLOW_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo COMPONENT quenlow)
install(FILES ${res}/copyright DESTINATION ${QUENLOW_DOC_DIR} COMPONENT quenlow)

# The tool as a command of its own, for many files or many machines. The
# program keeps its own copy inside: this one is never its tool file.
install(TARGETS mp4box RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quenlow)
# install(TARGETS) cannot rename; renamed once stripped, in the staging tree.
install(CODE "file(RENAME \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mp4box\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quenlow-mp4box\")" COMPONENT quenlow)

# The changelog and the manual pages go compressed, and `gzip -n` keeps the
# name and time of the source out of them, so the same input gives the same bytes.
configure_file(${res}/changelog.Debian.in ${generated}/changelog.Debian @ONLY)
set(compressed)
foreach(pair "${generated}/changelog.Debian|doc" "${res}/quenlow.1|man" "${res}/quenlow-mp4box.1|man")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  get_filename_component(name ${source} NAME)
  set(output ${generated}/gz/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${generated}/gz/${name}
    COMMAND gzip -n -9 -f ${generated}/gz/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND compressed ${output})
endforeach()
add_custom_target(quenlow_compressed_docs ALL DEPENDS ${compressed})
install(FILES ${generated}/gz/changelog.Debian.gz DESTINATION ${QUENLOW_DOC_DIR} COMPONENT quenlow)
install(FILES ${generated}/gz/quenlow.1.gz ${generated}/gz/quenlow-mp4box.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quenlow)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlow)
set(CPACK_PACKAGE_VENDOR Orvantis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quenlow maintainers <quenlow@orvantis.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrites the MP4 files of a folder for streaming")
# Lines of at most 80 characters; CPack indents them for the control file.
set(CPACK_PACKAGE_DESCRIPTION [[
Quenlow is a small desktop program. Choose a folder, and it lists the MP4
files that lie directly in it; its button 'Edit all files' then has every
listed file rewritten in place by its bundled tool, mp4box, into an
interleaved, streaming-friendly layout: the movie header first and the
samples of the tracks finely interleaved in time, so that a player or a
browser can start playing while the file is still arriving.

Nothing about the pictures or the sound changes: the tool moves bytes, it
does not re-encode, and a file is only ever replaced whole.]])
# The package's prefix; ToolPlace.cpp is built knowing its bin folder.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};quenlow;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUENLOW_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps. Qt's X11 platform plugin, which it
# cannot see, comes with libqt6gui6, which it does.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xterm (or another terminal) shows each tool at work; Tahoma, from fonts-wine,
# is the font the window was laid out in.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xterm | x-terminal-emulator, fonts-wine")
# A Wayland desktop runs the program through Xwayland (src/shell/Platform.h);
# Qt's Wayland plugin serves a desktop without Xwayland, or a user who asks for it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")

include(CPack)
