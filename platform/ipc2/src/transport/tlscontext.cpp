// SPDX-License-Identifier: MIT
#if defined(IPC2_WITH_TLS)
#  include "transport/tlscontext.h"

#  include <openssl/err.h>
#  include <openssl/ssl.h>
#  include <openssl/x509.h>
#  include <openssl/x509_vfy.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdio>
#  include <cstring>
#  include <filesystem>
#  include <fstream>
#  include <optional>
#  include <vector>

#  include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

[[noreturn]] void Fail(TlsRole role, const std::string& text) {
  if (role == TlsRole::Server) {
    throw ProtocolError(text);
  }
  throw ConnectError(text);
}

std::string FileText(const char* setting, const std::string& path) { return std::string(setting) + " file " + path; }

// The file can be opened for reading; else the failure names it and its setting.
void CheckReadable(TlsRole role, const std::string& prefix, const char* setting, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    Fail(role, prefix + FileText(setting, path) + " cannot be read: " + std::strerror(errno));
  }
}

// Why this user must not trust the file or folder `status` describes: it belongs to another user
// than this one or root, or other users may write it (a folder with the sticky bit excepted).
// Nothing when it is safe.
std::optional<std::string> UnsafeOwnerOrMode(const struct stat& status, bool folder) {
  const uid_t self = ::geteuid();
  if (status.st_uid != self && status.st_uid != 0) {
    return "belongs to user " + std::to_string(status.st_uid) + ", not to this user (" + std::to_string(self) +
           ") or root";
  }
  const bool sticky = folder && (status.st_mode & S_ISVTX) != 0;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("is writable by other users (mode ") + mode + ")";
  }
  return std::nullopt;
}

// Whoever may write a file the trust of this side rests on (the CA certificates, its certificate
// and key, the CRL), or the folder it lies in, could put their own there: the file and its folder
// (the folder it is named in and, for a symbolic link, the one it leads to) must belong to this
// user or root, and nobody else may write them. A sticky folder such as /tmp may be writable by
// all: there only a file's owner can replace it.
void CheckOnlyOwnerWrites(TlsRole role, const std::string& prefix, const char* setting, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    Fail(role, prefix + FileText(setting, path) + " cannot be read: " + std::strerror(errno));
  }
  if (auto unsafe = UnsafeOwnerOrMode(status, false)) {
    Fail(role, prefix + FileText(setting, path) + " " + *unsafe + "; only this user or root may write it");
  }
  std::vector<std::string> folders;
  const auto named = std::filesystem::path(path).parent_path();
  folders.push_back(named.empty() ? "." : named.string());
  std::error_code error;
  const auto real = std::filesystem::canonical(path, error);
  if (!error && real.parent_path().string() != folders.front()) {
    folders.push_back(real.parent_path().string());
  }
  for (const auto& folder : folders) {
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0) {
      Fail(role, prefix + "the folder " + folder + " of " + FileText(setting, path) +
                     " cannot be inspected: " + std::strerror(errno));
    }
    if (auto unsafe = UnsafeOwnerOrMode(folderStatus, true)) {
      Fail(role, prefix + "the folder " + folder + " of " + FileText(setting, path) + " " + *unsafe +
                     "; only this user or root may write it");
    }
  }
}

// Anyone but the owner who can read the key could act as this side.
void CheckKeyIsPrivate(TlsRole role, const std::string& prefix, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    Fail(role, prefix + FileText("IPC2_TLS_KEY", path) + " cannot be read: " + std::strerror(errno));
  }
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    Fail(role, prefix + FileText("IPC2_TLS_KEY", path) + " is readable by other users (mode " + mode +
                   "); make it private with chmod 600");
  }
}

// The CRLs of the file join the CA certificates, and every certificate of the peer's chain is then
// checked against the CRL of its issuer: a chain with a revoked certificate, or with a CA whose CRL
// the file lacks, is refused.
void LoadRevocationList(SSL_CTX* native, TlsRole role, const std::string& prefix, const std::string& path) {
  CheckReadable(role, prefix, "IPC2_TLS_CRL", path);
  CheckOnlyOwnerWrites(role, prefix, "IPC2_TLS_CRL", path);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
  ERR_clear_error();
  if (!lookup || X509_load_crl_file(lookup, path.c_str(), X509_FILETYPE_PEM) <= 0) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    Fail(role, prefix + FileText("IPC2_TLS_CRL", path) + " holds no usable PEM certificate revocation list (" +
                   (reason ? reason : "none found") + ")");
  }
  if (X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1) {
    Fail(role, prefix + "OpenSSL cannot check certificates against " + FileText("IPC2_TLS_CRL", path));
  }
}

// Asio takes the error off OpenSSL's queue into the error code.
std::string OpenSslReason(const asio::error_code& error) {
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
  return reason ? reason : error.message();
}

}  // namespace

std::shared_ptr<asio::ssl::context> MakeTlsContext(const Settings& settings, TlsRole role,
                                                   const std::string& failurePrefix) {
  const std::string& prefix = failurePrefix;
  const bool server = role == TlsRole::Server;
  if (settings.tlsCa.empty()) {
    Fail(role, prefix + "IPC2_TLS_CA is not set: TLS needs the CA certificates the peer's certificate must chain to");
  }
  if (server && (settings.tlsCert.empty() || settings.tlsKey.empty())) {
    Fail(role, prefix + "a TLS server needs its certificate and key: set IPC2_TLS_CERT and IPC2_TLS_KEY");
  }
  if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
    Fail(role, prefix + (settings.tlsCert.empty() ? "IPC2_TLS_KEY is set without IPC2_TLS_CERT"
                                                  : "IPC2_TLS_CERT is set without IPC2_TLS_KEY"));
  }
  auto context =
      std::make_shared<asio::ssl::context>(server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 with forward secrecy and authenticated encryption only (ECDHE with AES-GCM or
  // ChaCha20-Poly1305, no CBC suites); TLS 1.3 keeps OpenSSL's suites, all of that kind.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    Fail(role, prefix + "OpenSSL does not offer TLS 1.2 with the cipher suites " + kTls12Ciphers + " (" +
                   (reason ? reason : "unknown error") + ")");
  }
  // No resumption and no renegotiation: nothing but application data follows the handshake, so a
  // blocked read never waits on a message it does not need.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  asio::error_code error;
  CheckReadable(role, prefix, "IPC2_TLS_CA", settings.tlsCa);
  CheckOnlyOwnerWrites(role, prefix, "IPC2_TLS_CA", settings.tlsCa);
  ERR_clear_error();
  context->load_verify_file(settings.tlsCa, error);
  if (error) {
    Fail(role, prefix + FileText("IPC2_TLS_CA", settings.tlsCa) + " holds no usable PEM certificate (" +
                   OpenSslReason(error) + ")");
  }
  if (!settings.tlsCert.empty()) {
    CheckReadable(role, prefix, "IPC2_TLS_CERT", settings.tlsCert);
    CheckOnlyOwnerWrites(role, prefix, "IPC2_TLS_CERT", settings.tlsCert);
    ERR_clear_error();
    context->use_certificate_chain_file(settings.tlsCert, error);
    if (error) {
      Fail(role, prefix + FileText("IPC2_TLS_CERT", settings.tlsCert) + " holds no usable PEM certificate chain (" +
                     OpenSslReason(error) + ")");
    }
    CheckReadable(role, prefix, "IPC2_TLS_KEY", settings.tlsKey);
    CheckOnlyOwnerWrites(role, prefix, "IPC2_TLS_KEY", settings.tlsKey);
    CheckKeyIsPrivate(role, prefix, settings.tlsKey);
    ERR_clear_error();
    context->use_private_key_file(settings.tlsKey, asio::ssl::context::pem, error);
    if (error && ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_KEY_VALUES_MISMATCH) {
      Fail(role, prefix + FileText("IPC2_TLS_KEY", settings.tlsKey) + " is not the key of the certificate in " +
                     settings.tlsCert);
    }
    if (error) {
      Fail(role, prefix + FileText("IPC2_TLS_KEY", settings.tlsKey) + " holds no usable PEM private key (" +
                     OpenSslReason(error) + ")");
    }
    if (SSL_CTX_check_private_key(native) != 1) {
      Fail(role, prefix + FileText("IPC2_TLS_KEY", settings.tlsKey) + " is not the key of the certificate in " +
                     settings.tlsCert);
    }
  }
  if (!settings.tlsCrl.empty()) {
    LoadRevocationList(native, role, prefix, settings.tlsCrl);
  }
  context->set_verify_mode(server ? asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert
                                  : asio::ssl::verify_peer);
  ERR_clear_error();
  return context;
}

std::string TlsFailureText(SSL* ssl, TlsRole role, unsigned long error, bool sysFailed, const std::string& serverName) {
  const bool server = role == TlsRole::Server;
  const char* peer = server ? "the client's" : "the server's";
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK && ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const std::string detail = X509_verify_cert_error_string(verified);
    switch (verified) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return std::string(peer) + " certificate has expired";
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return std::string(peer) + " certificate is not valid yet";
      case X509_V_ERR_CERT_REVOKED:
        return "revoked: " + std::string(peer) + " certificate is revoked by a CRL in IPC2_TLS_CRL";
      case X509_V_ERR_UNABLE_TO_GET_CRL:
        return "no CRL: IPC2_TLS_CRL holds no CRL of the CA that issued " + std::string(peer) +
               " certificate (every CA of the chain needs one)";
      case X509_V_ERR_CRL_HAS_EXPIRED:
        return "the CRL in IPC2_TLS_CRL for " + std::string(peer) + " certificate has expired";
      case X509_V_ERR_CRL_NOT_YET_VALID:
        return "the CRL in IPC2_TLS_CRL for " + std::string(peer) + " certificate is not valid yet";
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "name mismatch: the server's certificate is not issued to " + serverName +
               " (IPC2_TLS_PEER_NAME names the server)";
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return "unknown CA: " + std::string(peer) + " certificate does not chain to a CA in IPC2_TLS_CA (" + detail +
               ")";
      default:
        return std::string(peer) + " certificate is refused: " + detail;
    }
  }
  switch (ERR_GET_REASON(error)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return "no certificate: the client sent none (it needs IPC2_TLS_CERT and IPC2_TLS_KEY)";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "no certificate: the server requires a client certificate (set IPC2_TLS_CERT and IPC2_TLS_KEY)";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return server ? "unknown CA: the client does not trust this server's certificate"
                    : "unknown CA: the server does not trust this client's certificate";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return server ? "expired: the client refused this server's certificate as expired"
                    : "expired: the server refused this client's certificate as expired";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
      return server ? "revoked: the client refused this server's certificate as revoked"
                    : "revoked: the server refused this client's certificate as revoked";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
      return server ? "the client refused this server's certificate (its name or its CA)"
                    : "the server refused this client's certificate";
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
      return server ? "not TLS: the client does not speak TLS"
                    : "not TLS: the server does not speak TLS (a tcp: endpoint?)";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      sysFailed = true;
      break;
    default:
      break;
  }
  if (error != 0 && !(sysFailed && ERR_GET_LIB(error) == ERR_LIB_SYS)) {
    const char* reason = ERR_reason_error_string(error);
    return std::string("TLS failed: ") + (reason ? reason : "unknown error");
  }
  return server ? "the client left during the TLS handshake"
                : "not TLS or refused: the server closed the connection during the TLS handshake (a plain tcp: "
                  "server, or one that closed it to make room for others)";
}

}  // namespace zyk::proglibs::ipc2::detail
#endif
