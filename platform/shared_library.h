#pragma once

// Libraries loaded on first use. Start-up pays for every library the
// executable names and everything those name in turn; a command that never
// touches HTTPS or archives should not pay for libcurl's TLS, Kerberos and
// LDAP stack. Each such library has a file (curl_library.cpp, ...) that
// defines the library's functions this program calls as thin forwarders,
// declared by the library's own header, so that call sites stay as they are
// and a signature that does not match the header fails to compile. The
// first call loads the library and resolves all of its functions at once.

#include <string>

namespace fennrow {

/// A shared library opened by its SONAME, as the dynamic loader finds it.
/// It stays loaded for the life of the process.
class SharedLibrary {
 public:
  /// Throws Error "Cannot load {soname}: {the loader's reason}" when the
  /// library cannot be found or loaded.
  explicit SharedLibrary(const char* soname);

  /// The function `name`, typed as F (a function pointer type taken from the
  /// library's header). Throws Error "Cannot load {soname}: {reason}" when
  /// the library has no such function.
  template <typename F>
  F function(const char* name) const {
    return reinterpret_cast<F>(address(name));
  }

 private:
  void* address(const char* name) const;

  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace fennrow
