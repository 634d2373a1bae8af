// TLS context, peer-certificate check and certificate generation for socket channels.
//
// OpenSSL 3 notes:
// - Diffie-Hellman parameters come from the library (SSL_CTX_set_dh_auto): OpenSSL 3 refuses
//   fixed 1024-bit groups ("dh key too small"), and a group of the library's choosing matches the
//   strength of the certificate key.
// - TLS 1.2 is the lowest protocol version; the message protocol is the same over any version.
// - Randomness comes only from the library's generator, which the operating system seeds; clock
//   values are never fed to it.
#include "framework/ssl_cert.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "framework/errors.h"
#include "framework/trace.h"

namespace {

// Sets up mutually authenticated TLS for sockets, with trust based on files in one directory.
// ssl_get_context builds a context from this side's key and certificate and caches it in ssl_ctx;
// ssl_channel_new then makes one TLS object for a socket. During the handshake the library calls
// back into certificate_verify_callback, which compares the peer's certificate with the files on
// disk as they are at that moment. generate_ssl_certificate writes the pair that ssl_get_context
// reads, so it has to run first, and a context already cached keeps the old pair. Helpers report
// failure through a std::string whose emptiness means success.
const char *const issuer_name = "QRX";
const char *const key_file = SSL_CERT_DIR "/local.priv";
const char *const cert_file = SSL_CERT_DIR "/local.cert";
// 3650 days * 86400 s = 315360000, which still fits a 32-bit long, the type X509_time_adj_ex takes
// for its seconds.
const long cert_lifetime_s = 315360000; // ten years of 365 days
const int rsa_key_bits = 2048;

// Stays null until a context is complete with key and certificate; ssl_get_context relies on that
// to tell a usable context from a failed attempt.
SSL_CTX *ssl_ctx = nullptr;
bool ssl_initialised = false;

// The library's most recent queued error, as text; empties the queue.
std::string ssl_error_text() {
    unsigned long last = 0;
    unsigned long e;
    // ERR_get_error removes and returns the oldest entry, so the last non-zero value seen is the
    // newest one. Draining the whole queue also keeps these entries from being reported for a
    // later, unrelated failure.
    while ((e = ERR_get_error()) != 0)
        last = e;
    // Callers treat an empty error string as success, so even a failure that queued nothing has to
    // yield some text.
    if (last == 0)
        return "no error details from the TLS library";
    char buf[256];
    ERR_error_string_n(last, buf, sizeof(buf));
    return buf;
}

// PEM readers must never prompt on a terminal for a pass phrase: keys here are unencrypted.
int no_pass_phrase(char *, int, int, void *) noexcept {
    return 0;
}

// The library's verdict is not consulted: trust is exactly the set of accepted certificate files.
int certificate_verify_callback(int preverify, X509_STORE_CTX *store) noexcept {
    (void)preverify;
    // The callback can run more than once in a handshake, and each run scans the directory again.
    // A step without a current certificate is refused, as there is nothing to compare.
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (cert == nullptr || !ssl_certificate_accepted(cert))
        return 0;
    // Returning 1 lets the handshake go on but leaves the library's earlier complaint, such as a
    // self-signed certificate, stored as the verify result; resetting it makes the result agree
    // with the decision.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// Reads one PEM object from path with reader (freed with release when the file cannot be
// closed); on failure fills error and returns NULL.
template <typename T>
T *read_pem_file(const char *path, T *(*reader)(FILE *, T **, pem_password_cb *, void *),
                 void (*release)(T *), std::string &error) {
    // The "e" flag opens the file close-on-exec, so a child process that executes another program
    // does not inherit a descriptor on the private key.
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        error = strerror(errno);
        return nullptr;
    }
    T *obj = reader(f, nullptr, no_pass_phrase, nullptr);
    // Here the cause lies in the library's queue, while a failed fopen or fclose leaves it in
    // errno; each branch takes its text from the matching source.
    if (obj == nullptr)
        error = ssl_error_text();
    // When the reader has already failed, its error text is kept and a failing fclose is ignored,
    // since the first cause is the useful one.
    if (fclose(f) != 0 && obj != nullptr) {
        error = strerror(errno);
        release(obj);
        return nullptr;
    }
    return obj;
}

// Creates (or truncates) path with mode 0600 before any byte is written, then lets writer fill
// it. Returns the error text, empty on success.
template <typename Writer> std::string write_private_file(const char *path, Writer writer) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::string("Cannot create ") + path + ": " + strerror(errno);
    std::string error;
    // The mode given to open applies only when the file is created. A file that already existed
    // keeps its old mode, so it is set again before the key is written.
    if (fchmod(fd, 0600) < 0) {
        error = std::string("Cannot set mode of ") + path + ": " + strerror(errno);
    } else {
        // BIO_NOCLOSE leaves the descriptor to this function, so it is closed exactly once below
        // and the result of close can be checked.
        BIO *bio = BIO_new_fd(fd, BIO_NOCLOSE);
        if (bio == nullptr || !writer(bio) || BIO_flush(bio) != 1) {
            error = std::string("Cannot write ") + path + ": " + ssl_error_text();
        }
        BIO_free(bio);
    }
    // close can report a delayed write error, so it counts as a failure, but it does not replace
    // an earlier error text.
    if (close(fd) < 0 && error.empty()) {
        error = std::string("Cannot write ") + path + ": " + strerror(errno);
    }
    return error;
}

bool add_common_name(X509_NAME *name, const char *value) {
    // The first -1 makes the library measure value with strlen, the second appends the entry at
    // the end of the name, and 0 puts it in a set of its own.
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(value), -1, -1,
                                      0) == 1;
}

// A new 2048-bit RSA key (public exponent 65537) that passed the library's key check, or NULL.
EVP_PKEY *make_key(std::string &error) {
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, rsa_key_bits) <= 0 ||
        EVP_PKEY_keygen(kctx, &key) <= 0) {
        error = "Cannot generate RSA key: " + ssl_error_text();
    }
    // Freed on success and failure alike; a failed step leaves key null, which is what the next
    // test relies on.
    EVP_PKEY_CTX_free(kctx);
    if (key == nullptr)
        return nullptr;
    EVP_PKEY_CTX *cctx = EVP_PKEY_CTX_new(key, nullptr);
    if (cctx == nullptr || EVP_PKEY_check(cctx) != 1) {
        error = "RSA key check failed: " + ssl_error_text();
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(cctx);
    return key;
}

// The self-signed certificate of key for host, or NULL with error filled.
X509 *make_certificate(EVP_PKEY *key, const char *host, std::string &error) {
    X509 *cert = X509_new();
    time_t now = time(nullptr);
    // The steps run left to right and stop at the first failure. Version value 2 encodes X.509 v3.
    // Both dates start from the same now, so the lifetime is exactly cert_lifetime_s. Signing
    // comes last because the signature covers all fields set before it; X509_sign returns the
    // signature's size, hence the test for > 0.
    bool ok = cert != nullptr && X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
              X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(cert), 0, cert_lifetime_s, &now) != nullptr &&
              add_common_name(X509_get_subject_name(cert), host) &&
              add_common_name(X509_get_issuer_name(cert), issuer_name) &&
              X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) {
        error = "Cannot create certificate: " + ssl_error_text();
    } else if (X509_verify(cert, key) != 1) {
        ok = false;
        error = "Certificate signature does not verify: " + ssl_error_text();
    }
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

std::string make_directory(const char *path, mode_t mode) {
    // An existing entry of that name counts as success, which lets generation run repeatedly. Only
    // the last path component is created, so the parent has to be made first.
    if (mkdir(path, mode) == 0 || errno == EEXIST)
        return std::string();
    return std::string("Cannot create directory ") + path + ": " + strerror(errno);
}

} // namespace

int ini_ssl() {
    if (!ssl_initialised) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        ssl_initialised = true;
    }
    // Tested on each call, not just the first. Whatever the test queued is cleared so that it does
    // not turn up as the cause of a later error.
    if (RAND_status() != 1) {
        ERR_clear_error();
        return set_errno(ERR_OTHER, "The random number generator of the TLS library is not "
                                    "seeded by the operating system");
    }
    return 0;
}

int set_ssl_errno() {
    return set_errno(ERR_OTHER, ssl_error_text().c_str());
}

SSL_CTX *ssl_get_context(const char *session_id) {
    if (ssl_ctx != nullptr)
        return ssl_ctx;
    // ssl_error_text reports the newest queued entry, so leftovers from earlier TLS work are
    // dropped before this attempt.
    ERR_clear_error();

    int err = 0;
    SSL_CTX *ctx = nullptr;
    if (ini_ssl() < 0) {
        err = errno;
    } else {
        unsigned char sid[SSL_MAX_SID_CTX_LENGTH];
        unsigned sid_len = 0;
        // A null or empty session_id gives length 0. For example "ab-cd" becomes the four bytes
        // "abcd". A server that verifies clients needs this context id for session resumption.
        // Once the context is cached, the session_id of later calls has no effect.
        for (const char *p = session_id; p != nullptr && *p && sid_len < sizeof(sid); p++) {
            if (*p != '-')
                sid[sid_len++] = static_cast<unsigned char>(*p);
        }
        ctx = SSL_CTX_new(TLS_method());
        if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_session_id_context(ctx, sid, sid_len) != 1 ||
            SSL_CTX_set_dh_auto(ctx, 1) != 1) {
            err = set_ssl_errno();
        }
    }
    if (err != 0) {
        SSL_CTX_free(ctx);
        print_trace(LOG_ALWAYS, "Cannot create SSL context: %s", errno_to_str(err));
        set_errno(get_error_code(err), "Cannot create SSL context");
        return nullptr;
    }
    // As a server, the first flag requests a client certificate and the second refuses a client
    // that sends none; a client ignores the second flag.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       certificate_verify_callback);
    // Writes report partial counts like send() does, and a write retried after would-block may
    // come from a buffer that moved.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    std::string error;
    // Follows the file being worked on so that the log line names the right one; a key that does
    // not match the certificate is reported under cert_file.
    const char *path = key_file;
    EVP_PKEY *key = read_pem_file(key_file, PEM_read_PrivateKey, EVP_PKEY_free, error);
    X509 *cert = nullptr;
    if (key != nullptr) {
        path = cert_file;
        cert = read_pem_file(cert_file, PEM_read_X509, X509_free, error);
    }
    // The context takes its own references to both objects, so the local ones are released below
    // whether or not this succeeds. The last call confirms that the two files belong together.
    if (cert != nullptr &&
        (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
         SSL_CTX_check_private_key(ctx) != 1)) {
        error = ssl_error_text();
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!error.empty()) {
        SSL_CTX_free(ctx);
        print_trace(LOG_ALWAYS, "Cannot read SSL certificate %s: %s", path, error.c_str());
        set_errno(ERR_OTHER, "Cannot read SSL certificate");
        return nullptr;
    }
    // Stored only after every step has succeeded, so a failed attempt leaves nothing behind and
    // the files are read afresh next time.
    ssl_ctx = ctx;
    return ssl_ctx;
}

SSL *ssl_channel_new(SSL_CTX *ctx, int sock, int server) {
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        set_ssl_errno();
        return nullptr;
    }
    // Checked before the loop, although print_trace filters too, so that the cipher list is not
    // walked when nothing would be logged.
    if (log_file != nullptr && (log_mode & LOG_PROTOCOL) != 0) {
        print_trace(LOG_PROTOCOL, "Enabled SSL cipher suites:");
        STACK_OF(SSL_CIPHER) *list = SSL_get_ciphers(ssl);
        for (int i = 0; list != nullptr && i < sk_SSL_CIPHER_num(list); i++) {
            print_trace(LOG_PROTOCOL, "  %s", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
        }
    }
    // The library wraps the descriptor without taking ownership: freeing the TLS object does not
    // close sock, which remains the caller's to close.
    if (SSL_set_fd(ssl, sock) != 1) {
        int err = set_ssl_errno();
        SSL_free(ssl);
        errno = err;
        return nullptr;
    }
    if (server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    return ssl;
}

int ssl_certificate_accepted(X509 *cert) {
    DIR *dir = opendir(SSL_CERT_DIR);
    if (dir == nullptr) {
        print_trace(LOG_ALWAYS, "Cannot read certificate %s: %s", SSL_CERT_DIR, strerror(errno));
        return 0;
    }
    bool found = false;
    std::string path;
    std::string error;
    while (!found && error.empty()) {
        // readdir returns NULL both at the end and on error; only a changed errno tells them
        // apart, so it is zeroed before each call.
        errno = 0;
        struct dirent *ent = readdir(dir);
        if (ent == nullptr) {
            if (errno != 0) {
                path = SSL_CERT_DIR;
                error = strerror(errno);
            }
            break;
        }
        size_t len = strlen(ent->d_name);
        // Compares the last five characters: "local.cert" has 10, so the comparison starts at
        // index 5. The length test keeps the pointer from moving before the start of a shorter
        // name.
        if (len < 5 || strcmp(ent->d_name + len - 5, ".cert") != 0)
            continue;
        path = std::string(SSL_CERT_DIR "/") + ent->d_name;
        // A failed read fills error, which ends the loop, so an unreadable file met before the
        // match refuses the peer, while one that would come after it is not reached.
        X509 *accepted = read_pem_file(path.c_str(), PEM_read_X509, X509_free, error);
        if (accepted != nullptr && X509_cmp(cert, accepted) == 0)
            found = true;
        X509_free(accepted);
    }
    closedir(dir);
    if (!error.empty()) {
        print_trace(LOG_ALWAYS, "Cannot read certificate %s: %s", path.c_str(), error.c_str());
        return 0;
    }
    if (!found) {
        print_trace(LOG_ALWAYS, "Authentication failure: invalid certificate");
        return 0;
    }
    return 1;
}

int generate_ssl_certificate() {
    std::string error;
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    char host[257];

    ERR_clear_error();
    if (ini_ssl() < 0) {
        error = errno_to_str(errno);
    } else if ((key = make_key(error)) == nullptr) {
        // error filled
    } else if (gethostname(host, sizeof(host) - 1) < 0) {
        error = std::string("Cannot get host name: ") + strerror(errno);
    } else {
        // gethostname may leave a truncated name without a terminator. It is given 256 of the 257
        // bytes, so the last one is free for this zero.
        host[sizeof(host) - 1] = 0;
        cert = make_certificate(key, host, error);
    }
    // From here each step runs only if error is still empty, so nothing on disk is touched unless
    // key and certificate were both made in memory.
    if (error.empty())
        error = make_directory(SSL_CONFIG_DIR, 0775);
    if (error.empty())
        error = make_directory(SSL_CERT_DIR, 0700);
    if (error.empty()) {
        // The null cipher writes the key unencrypted, as read_pem_file expects, since it supplies
        // no pass phrase.
        error = write_private_file(key_file, [&](BIO *bio) {
            return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) ==
                   1;
        });
    }
    if (error.empty()) {
        error = write_private_file(cert_file,
                                   [&](BIO *bio) { return PEM_write_bio_X509(bio, cert) == 1; });
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!error.empty()) {
        fprintf(stderr, "Cannot create SSL certificate: %s\n", error.c_str());
        set_errno(ERR_OTHER, error.c_str());
        return -1;
    }
    return 0;
}
