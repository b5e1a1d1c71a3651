// A shared library opened at its first use instead of when the program starts: a library that
// only later paths need (the Secret Service client, GSettings) stays out of the start-up's
// loading and relocation and out of its memory. Its functions are called through forwarders
// declared with KIVO_LAZY_FUNCTION, each resolved by name once, with the declared type.
#pragma once

#include <QLibrary>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kivo::lazy {

// One library, found by the dynamic loader from its name and major version ("secret-1", 0 is
// libsecret-1.so.0) and opened on the first request. It stays loaded for the process's life.
class Library {
public:
    Library(const char* name, int majorVersion)
        : library_(QString::fromLatin1(name), majorVersion) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Opens the library unless it is open; false when it cannot be found or loaded.
    bool load() { return library_.isLoaded() || library_.load(); }
    QString errorString() const { return library_.errorString(); }
    // The symbol, searched in the library and the libraries it depends on.
    QFunctionPointer resolve(const char* symbol) {
        return load() ? library_.resolve(symbol) : nullptr;
    }

private:
    QLibrary library_;
};

// The function `name` of `library` as `Function`. Callers check `load()` before their first
// call; a library that loads without one of its documented functions is a broken installation,
// and going on would call through a null pointer, so the process ends with the name.
template <typename Function>
Function function(Library& library, const char* name) {
    const auto found = reinterpret_cast<Function>(library.resolve(name));
    if (!found) {
        std::fprintf(stderr, "kivo: %s is missing from %s\n", name,
                     library.errorString().toLocal8Bit().constData());
        std::abort();
    }
    return found;
}

// libcrypto (OpenSSL 3): keys, random bytes and certificates are needed by a connect or a
// sign-in, never by the first view, so it is opened by the first such call.
inline Library& libcrypto() {
    static Library library("crypto", 3);
    return library;
}

// libsecret (with GIO and GObject): the keyring is reached after the first paint.
inline Library& libsecret() {
    static Library library("secret-1", 0);
    return library;
}

// GIO alone, for the desktop settings.
inline Library& libgio() {
    static Library library("gio-2.0", 0);
    return library;
}

}  // namespace kivo::lazy

// Declares `name(...)` in the enclosing namespace: it calls the C function of the same name in
// the library that `library()` returns, with the type of its declaration in the library's header.
// (The name is parenthesised: GLib defines some functions also as macros, g_object_ref one.)
#define KIVO_LAZY_FUNCTION(library, name)                                                         \
    template <typename... Args>                                                                   \
    decltype(auto)(name)(Args && ... args) {                                                      \
        static const auto resolved = ::kivo::lazy::function<decltype(&::name)>(library(), #name); \
        return resolved(std::forward<Args>(args)...);                                             \
    }
