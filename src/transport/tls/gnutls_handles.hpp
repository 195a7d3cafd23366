#pragma once

// Owning handles for the GnuTLS objects this room creates: each one is released by its own
// deinit function on every path, so no caller frees anything by hand.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <type_traits>

namespace torvane::transport::tls {

namespace detail {
template <class Handle, void (*Release)(Handle)>
struct HandleDeleter {
  void operator()(Handle handle) const { Release(handle); }
};
// GnuTLS handles are pointers to opaque structs; unique_ptr takes the struct as element type.
template <class Handle, void (*Release)(Handle)>
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<Handle>, HandleDeleter<Handle, Release>>;
}  // namespace detail

using SessionHandle = detail::UniqueHandle<gnutls_session_t, gnutls_deinit>;
using CredentialsHandle =
    detail::UniqueHandle<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>;
using CertificateHandle = detail::UniqueHandle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PrivateKeyHandle = detail::UniqueHandle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;

// A datum whose bytes GnuTLS allocated (exports, prints); freed with gnutls_free.
class OwnedDatum {
 public:
  OwnedDatum() = default;
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;
  ~OwnedDatum() { gnutls_free(datum_.data); }

  gnutls_datum_t* out() { return &datum_; }
  const unsigned char* data() const { return datum_.data; }
  std::size_t size() const { return datum_.size; }
  std::string text() const { return {reinterpret_cast<const char*>(datum_.data), datum_.size}; }

 private:
  gnutls_datum_t datum_{nullptr, 0};
};

// "what: GnuTLS's own words for the code".
inline std::string gnutls_failure(const char* what, int code) {
  return std::string(what) + ": " + gnutls_strerror(code);
}

}  // namespace torvane::transport::tls
