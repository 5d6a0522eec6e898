# A Windows build whose update host is a real one is a release: it installs, as
# administrator, whatever that host offers. Without a package key nothing but
# the host's TLS vouches for a release, so such a build must be the vendor's
# explicit choice (KIVRUN_UNSIGNED_RELEASES), never a setting forgotten.
# Builds for a loopback host (the end-to-end tests' localhost) are no releases.

set(_key "${KIVRUN_PACKAGE_PUBLIC_KEY}")
if(NOT _key STREQUAL "")
  # The program takes exactly base64 of 32 bytes; anything else would only
  # fail on the users' machines, refusing every release.
  string(LENGTH "${_key}" _length)
  if(NOT _length EQUAL 44 OR NOT _key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "KIVRUN_PACKAGE_PUBLIC_KEY is not the base64 of a 32-byte Ed25519 public key "
                        "(44 characters, as tools/publish/keygen prints it): \"${_key}\"")
  endif()
endif()

if(WIN32)
  string(TOLOWER "${KIVRUN_UPDATE_HOST}" _host)
  if(_host STREQUAL "localhost" OR _host MATCHES "\\.localhost$" OR _host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$"
     OR _host STREQUAL "::1" OR _host STREQUAL "[::1]")
    set(_release_host FALSE)
  else()
    set(_release_host TRUE)
  endif()
  if(_release_host AND _key STREQUAL "" AND NOT KIVRUN_UNSIGNED_RELEASES)
    message(FATAL_ERROR
            "KIVRUN_PACKAGE_PUBLIC_KEY is not set, and this is a release build for the update host "
            "\"${KIVRUN_UPDATE_HOST}\": without a key its program would install, as administrator, whatever that "
            "host's TLS vouches for.\n"
            "Set KIVRUN_PACKAGE_PUBLIC_KEY to the public key that tools/publish/keygen printed, or, to ship without "
            "signed releases, say so with -DKIVRUN_UNSIGNED_RELEASES=ON.")
  endif()
endif()
