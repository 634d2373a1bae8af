// TLS for socket channels: the process's one TLS context, the check of a peer's certificate
// against the accepted certificates, and the generation of this side's key and certificate.
//
// Files live in SSL_CERT_DIR: this side's key "local.priv" (PEM, PKCS#8) and certificate
// "local.cert" (PEM); every file there whose name ends in ".cert" (this side's own included) is
// an accepted peer certificate. There is no certificate authority: a peer is accepted only if
// the certificate it presents equals one of those files.
// Dispatch thread only, except where a function says otherwise.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#define SSL_CONFIG_DIR "/etc/qrx"
#define SSL_CERT_DIR SSL_CONFIG_DIR "/ssl"

// Initialises the library once and checks that its random generator is seeded from the
// operating system. 0, or -1 with errno set (a message code) when it is not seeded.
int ini_ssl();

// errno and the return value: a message code holding the library's most recent error text
// (its error queue is emptied). Without a queued error, the text says so.
int set_ssl_errno();

// The process's TLS context, made on first use and kept for the process's life. session_id is
// the agent id; its '-' are left out and at most 32 characters are used. NULL with errno set
// ("Cannot create SSL context" or "Cannot read SSL certificate") when the context or this side's
// key and certificate cannot be set up; the failure is logged and the next call tries again.
SSL_CTX *ssl_get_context(const char *session_id);

// A TLS object on the connected socket sock, from the context, in accept state when server is
// non-zero, else in connect state. The socket must already be non-blocking; the handshake runs
// inside the first reads and writes. Lists the cipher suites under LOG_PROTOCOL. NULL with errno.
SSL *ssl_channel_new(SSL_CTX *ctx, int sock, int server);

// Whether cert equals one of the accepted certificates of SSL_CERT_DIR (1) or not (0). The first
// file or directory that cannot be read ends the check with 0 ("Cannot read certificate %s: %s"),
// no match logs "Authentication failure: invalid certificate". Runs on the thread that drives
// the TLS object (the dispatch thread for channels).
int ssl_certificate_accepted(X509 *cert);

// Writes a new RSA key (2048 bits) and a self-signed certificate (SHA-256, serial 1, ten years,
// subject CN the host name, issuer CN "QRX") as "local.priv" (mode 0600 from its creation) and
// "local.cert", creating SSL_CONFIG_DIR (0775) and SSL_CERT_DIR (0700) when missing.
// 0 on success; -1 with errno set after printing "Cannot create SSL certificate: %s" to standard
// error.
int generate_ssl_certificate();
