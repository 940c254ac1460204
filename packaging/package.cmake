# Debian package of the tool, built by CPack from an optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target package
# gives fennrow-cli_<version>_<arch>.deb in build-release/. The version is the
# project's (top-level CMakeLists.txt); Depends is computed by dpkg-shlibdeps.

set(FENNROW_PACKAGE_MAINTAINER "Fennrow maintainers <maintainers@fennrow.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(_pkg_doc share/doc/fennrow-cli)

# The manual page and the changelog carry the version; both are installed
# compressed, as Debian's policy asks (-n: no name or time stamp inside).
configure_file(${_pkg_src}/fennrow_cli.1 ${_pkg_out}/fennrow_cli.1 @ONLY)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_pkg_out}/fennrow_cli.1.gz ${_pkg_out}/changelog.gz
  COMMAND gzip -9nkf fennrow_cli.1 changelog
  WORKING_DIRECTORY ${_pkg_out}
  DEPENDS ${_pkg_out}/fennrow_cli.1 ${_pkg_out}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(package_docs ALL DEPENDS ${_pkg_out}/fennrow_cli.1.gz ${_pkg_out}/changelog.gz)
# `cmake --install` after building just the executable finds them too.
add_dependencies(fennrow_cli package_docs)

install(FILES ${_pkg_out}/fennrow_cli.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg_src}/fennrow_cli.bash-completion DESTINATION share/bash-completion/completions
        RENAME fennrow_cli)
install(FILES ${_pkg_src}/copyright ${_pkg_out}/changelog.gz DESTINATION ${_pkg_doc})
# The boot unit, one instance per worker directory; provision enables it.
# Debian 12 keeps packaged units in /lib (the package's prefix is /usr).
install(FILES ${_pkg_src}/fennrow-worker@.service DESTINATION /lib/systemd/system)
install(FILES ${_pkg_src}/lintian-overrides DESTINATION share/lintian/overrides RENAME fennrow-cli)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "__pycache__")
set(CPACK_PACKAGE_NAME fennrow-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${FENNROW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "worker-node agent of the Fennrow AI benchmarking platform")
set(CPACK_PACKAGE_DESCRIPTION
    "fennrow_cli turns an Ubuntu host into a worker node of the Fennrow platform,
which runs benchmarks of AI models. Run from the directory that is to hold the
worker's files, it prepares the host and that directory (configure), starts
the worker's containers and its K3s manager (provision), shows them (status)
and takes the containers down (stop).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is dpkg-shlibdeps' own, computed over the executable together with
# fennrow_loaded_libraries, an unshipped program that names the libraries
# the tool loads on first use (loaded_libraries.cpp): the executable does not
# name them, so CPack's own run of dpkg-shlibdeps, which sees only the
# package's files, would leave them out. cpack runs it through the project
# config file.
add_executable(fennrow_loaded_libraries ${_pkg_src}/loaded_libraries.cpp)
target_include_directories(fennrow_loaded_libraries PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fennrow_loaded_libraries PRIVATE CURL::libcurl LibArchive::LibArchive)
set_target_properties(fennrow_loaded_libraries PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_pkg_out})
file(GENERATE OUTPUT ${_pkg_out}/cpack_project_config.cmake INPUT ${_pkg_src}/cpack_project_config.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${_pkg_out}/cpack_project_config.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Maintainer scripts: debhelper skips template units, so these reload
# systemd, restart the workers' supervision on upgrade, stop and disable
# every worker on removal and put the host's files back on purge. Strict
# permissions give them mode 0755 in the control archive.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg_src}/postinst ${_pkg_src}/prerm ${_pkg_src}/postrm)
# Host programs the tool runs that a host may lack. Docker is not among them:
# configure installs docker-ce from Docker's own repository when it is missing,
# and a distribution's docker.io would conflict with that. The Python packages
# of the host-side scripts come from the distribution (signed by its archive)
# and reach .venv through --system-site-packages; provision checks them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "sudo, tmux, python3-venv, ntpdate | ntpsec-ntpdate, ca-certificates, dmidecode, python3-psutil, python3-docker, python3-uvicorn, python3-fastapi")
include(CPack)
