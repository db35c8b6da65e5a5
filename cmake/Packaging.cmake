# The Debian package: install rules for what goes into it and the CPack
# settings that turn them into lumatrace_<version>_<arch>.deb. The package is
# built from an existing build tree (scripts/package.sh, or cpack --config
# <build>/CPackConfig.cmake), never by a build step of its own.

set(LUMATRACE_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")

install(TARGETS lumatrace lumatrace-device RUNTIME DESTINATION bin)
# Absolute destinations: these paths are fixed by Debian, whatever the
# install prefix.
install(FILES "${LUMATRACE_PACKAGING_DIR}/config.json" DESTINATION /etc/lumatrace)
install(FILES "${LUMATRACE_PACKAGING_DIR}/lumatrace.service" DESTINATION /lib/systemd/system)

# Debian wants the changelog and the manual pages compressed, and
# byte-identical from one build to the next (no name or time stamp in the
# gzip header).
set(LUMATRACE_GZ_DIR "${CMAKE_BINARY_DIR}/packaging")
set(LUMATRACE_GZ_FILES)
foreach(src debian/changelog lumatrace.1 lumatrace-device.1)
  get_filename_component(name "${src}" NAME)
  set(gz "${LUMATRACE_GZ_DIR}/${name}.gz")
  add_custom_command(
    OUTPUT "${gz}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${LUMATRACE_GZ_DIR}"
    COMMAND sh -c "gzip -9n -c '${LUMATRACE_PACKAGING_DIR}/${src}' > '${gz}'"
    DEPENDS "${LUMATRACE_PACKAGING_DIR}/${src}"
    VERBATIM)
  list(APPEND LUMATRACE_GZ_FILES "${gz}")
endforeach()
add_custom_target(lumatrace_package_files ALL DEPENDS ${LUMATRACE_GZ_FILES})
install(FILES "${LUMATRACE_GZ_DIR}/lumatrace.1.gz" "${LUMATRACE_GZ_DIR}/lumatrace-device.1.gz"
        DESTINATION share/man/man1)

set(LUMATRACE_DOC_DIR share/doc/lumatrace)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/docs/deploying.md"
              "${LUMATRACE_PACKAGING_DIR}/debian/copyright" "${LUMATRACE_GZ_DIR}/changelog.gz"
        DESTINATION ${LUMATRACE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumatrace)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "lumatrace maintainers <maintainers@lumatrace.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ingestion server for vehicle telemetry")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Devices hold one mutual-TLS WebSocket each and stream binary envelopes that\n"
    "carry telemetry records. The server identifies each device from its client\n"
    "certificate, checks and decodes every message, hands the record to the\n"
    "configured back-ends (log, Kinesis, Pub/Sub, Redis, MQTT) and acknowledges\n"
    "it. The package also holds lumatrace-device, a device simulator and load\n"
    "generator.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Runtime libraries come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${LUMATRACE_PACKAGING_DIR}/debian/conffiles"
    "${LUMATRACE_PACKAGING_DIR}/debian/postinst"
    "${LUMATRACE_PACKAGING_DIR}/debian/prerm"
    "${LUMATRACE_PACKAGING_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The exported symbols that name our functions in profiles and fault traces
# are dynamic ones and survive stripping.
set(CPACK_STRIP_FILES ON)
include(CPack)
