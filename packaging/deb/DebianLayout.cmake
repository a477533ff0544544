# CPack runs this in the staged `cmake --install` tree before it packs the .deb: what a Debian
# package has beyond that layout. The variables are CPack's and the CPACK_BRIMWELL_* ones set
# beside the package's other settings in CMakeLists.txt.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(here "${CPACK_BRIMWELL_PACKAGING_DIR}")

function(gzip_best from to)
  execute_process(COMMAND gzip -9n --stdout "${from}" OUTPUT_FILE "${to}" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${to}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# The changelog heads with the version being packed, so a release cannot ship an old entry.
file(STRINGS "${here}/deb/changelog" head LIMIT_COUNT 1)
if(NOT head MATCHES "^brimwell \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog starts with '${head}', not version ${CPACK_PACKAGE_VERSION}")
endif()
gzip_best("${here}/deb/changelog" "${usr}/share/doc/brimwell/changelog.gz")
file(COPY "${here}/deb/copyright" DESTINATION "${usr}/share/doc/brimwell")

# The logrotate rule is live in a package (a conffile), not an example to copy.
file(MAKE_DIRECTORY "${root}/etc/logrotate.d")
file(RENAME "${usr}/share/doc/brimwell/brimwell.logrotate" "${root}/etc/logrotate.d/brimwell")

set(page "${usr}/share/man/man1/Brimwell.Server.1")
gzip_best("${page}" "${page}.gz")
file(REMOVE "${page}")
