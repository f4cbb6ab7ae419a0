# Installation of the desktop program and its Debian package.
#
#     cmake --install <build>            the program, its engine library and desktop files
#     cpack -G DEB  (in the build folder)  tarnwick_<version>_<arch>.deb
#
# Layout under the prefix: bin/tarnwick; the engine in a private folder beside the system's
# libraries (lib/.../tarnwick/libravlin.so.N, found through the program's RUNPATH, since no
# other program links it); the .desktop entry, the AppStream metainfo and the application icon
# in the hicolor theme at the usual sizes, rendered here from the program's own icon.

if(NOT TARGET tarnwick)
    return()
endif()

include(GNUInstallDirs)

# The desktop entry, the metainfo, the icon and the window's desktop file name share this id.
set(TARNWICK_APP_ID "org.example.tarnwick.Tarnwick")
set(tarnwick_desktop_dir "${PROJECT_SOURCE_DIR}/client/resources/desktop")
set(tarnwick_icon_svg "${PROJECT_SOURCE_DIR}/client/resources/icons/tarnwick.svg")
set(tarnwick_private_libdir "${CMAKE_INSTALL_LIBDIR}/tarnwick")

set_target_properties(tarnwick PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${tarnwick_private_libdir}")

install(TARGETS tarnwick RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# Only the run-time names: nothing builds against the installed engine.
install(TARGETS ravlin LIBRARY DESTINATION "${tarnwick_private_libdir}" NAMELINK_SKIP)

install(FILES "${tarnwick_desktop_dir}/${TARNWICK_APP_ID}.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${tarnwick_desktop_dir}/${TARNWICK_APP_ID}.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# Menus, docks and task bars pick the nearest size; the SVG serves every other one.
set(TARNWICK_DESKTOP_ICON_SIZES 16 22 24 32 48 64 128 256 512)
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) is needed to render the "
                        "desktop icons; run scripts/setup-deps")
endif()
set(tarnwick_hicolor "${CMAKE_CURRENT_BINARY_DIR}/hicolor")
set(tarnwick_desktop_icons)
foreach(size IN LISTS TARNWICK_DESKTOP_ICON_SIZES)
    set(png "${tarnwick_hicolor}/${size}x${size}/apps/${TARNWICK_APP_ID}.png")
    add_custom_command(
        OUTPUT "${png}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${tarnwick_hicolor}/${size}x${size}/apps"
        COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${tarnwick_icon_svg}"
        DEPENDS "${tarnwick_icon_svg}"
        COMMENT "Rendering desktop icon ${size}x${size}"
        VERBATIM)
    list(APPEND tarnwick_desktop_icons "${png}")
    install(FILES "${png}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
add_custom_target(tarnwick_desktop_icons ALL DEPENDS ${tarnwick_desktop_icons})
install(FILES "${tarnwick_icon_svg}"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
    RENAME "${TARNWICK_APP_ID}.svg")

# The desktop files are checked by the tools the desktops themselves use, where installed.
if(TARNWICK_BUILD_TESTS)
    find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
    if(DESKTOP_FILE_VALIDATE)
        add_test(NAME packaging.desktop_file
            COMMAND "${DESKTOP_FILE_VALIDATE}" "${tarnwick_desktop_dir}/${TARNWICK_APP_ID}.desktop")
        # desktop-file-validate reports hints on stdout and still exits with 0.
        set_tests_properties(packaging.desktop_file PROPERTIES FAIL_REGULAR_EXPRESSION "."
                             LABELS unit)
    endif()
    find_program(APPSTREAMCLI appstreamcli)
    if(APPSTREAMCLI)
        add_test(NAME packaging.metainfo
            COMMAND "${APPSTREAMCLI}" validate --no-net
                    "${tarnwick_desktop_dir}/${TARNWICK_APP_ID}.metainfo.xml")
        set_tests_properties(packaging.metainfo PROPERTIES LABELS unit)
    endif()
    # The demo server of scripts/run, with the engine logging on to it as the program would.
    # Debian's own interpreter: pyftpdlib comes from its packages.
    add_test(NAME scripts.demo_server
        COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/scripts/tests/demo_server_test.py"
                "$<TARGET_FILE:ravlin>")
    set_tests_properties(scripts.demo_server PROPERTIES TIMEOUT 120 LABELS servers)
endif()

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarnwick")
set(CPACK_PACKAGE_VENDOR "The Tarnwick FTP developers")
set(CPACK_PACKAGE_CONTACT "The Tarnwick FTP developers <support@tarnwick.example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop FTP client")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Tarnwick FTP keeps a list of saved servers and opens each connection in its own tab\n"
    "with a browser of the remote folders. Uploads and downloads run in background queues\n"
    "with progress; plain FTP and FTP over TLS, reconnection, and a log of every command.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnwick.example.org/")
# The libraries the program and the engine link (Qt 6, OpenSSL, zlib) come from
# dpkg-shlibdeps; the engine is found in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(tarnwick_ravlin_dir ravlin LIBRARY_OUTPUT_DIRECTORY)
if(NOT tarnwick_ravlin_dir)
    get_target_property(tarnwick_ravlin_dir ravlin BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${tarnwick_ravlin_dir}")
# Qt loads its window-system plugins at run time, and the translations of its own texts
# (dialog buttons in the Chinese interface), so no link names them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n")
# Without a CJK font Chinese texts, in the program's Chinese interface as in file names,
# show as empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
include(CPack)
