#include "pool/HidePasswords.h"

#include <cstring>
#include <initializer_list>

namespace quorvix::pool {

namespace {

// password=value up to the next blank; a quoted value ('…') up to its closing quote.
int hideKeyValue(char* text) {
    int hidden = 0;
    for (char* at = std::strstr(text, "password"); at; at = std::strstr(at + 1, "password")) {
        char* value = at + std::strlen("password");
        while (*value == ' ')
            ++value;
        if (*value != '=')
            continue;
        ++value;
        while (*value == ' ')
            ++value;
        const bool quoted = *value == '\'';
        if (quoted)
            ++value;
        for (; *value && (quoted ? *value != '\'' : *value != ' '); ++value)
            *value = 'x';
        ++hidden;
    }
    return hidden;
}

// postgresql://user:password@host… and postgres://…; also ?password=… in its query, by hideKeyValue.
int hideUri(char* text) {
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (std::strncmp(text, scheme, std::strlen(scheme)) != 0)
            continue;
        char* user = text + std::strlen(scheme);
        char* at = std::strchr(user, '@');
        char* slash = std::strchr(user, '/');
        if (!at || (slash && slash < at))
            return 0;
        char* colon = static_cast<char*>(std::memchr(user, ':', static_cast<std::size_t>(at - user)));
        if (!colon)
            return 0;
        for (char* c = colon + 1; c < at; ++c)
            *c = 'x';
        return 1;
    }
    return 0;
}

} // namespace

int hidePasswords(int argc, char* argv[]) {
    int hidden = 0;
    for (int i = 1; i < argc; ++i)
        if (argv[i]) {
            hidden += hideUri(argv[i]);
            hidden += hideKeyValue(argv[i]);
        }
    return hidden;
}

} // namespace quorvix::pool
