#include "load_script.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace worker {
namespace {

constexpr int bytecodeMark = 0x1B; // first byte of LuaJIT's bytecode signature

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Feeds the file to lua_loadx: first the bytes kept back while looking at the
// start of the file, then the rest as it is read.
struct ScriptReader {
    std::FILE* file;
    char head[4];
    size_t headSize = 0;
    bool headGiven = false;
    char buffer[BUFSIZ];
    int error; // errno of a failed read
};

const char* readScript(lua_State* /*L*/, void* data, size_t* size)
{
    auto* reader = static_cast<ScriptReader*>(data);
    if (!reader->headGiven) {
        reader->headGiven = true;
        if (reader->headSize > 0) {
            *size = reader->headSize;
            return reader->head;
        }
    }
    *size = std::fread(reader->buffer, 1, sizeof reader->buffer, reader->file);
    if (*size == 0 && std::ferror(reader->file)) {
        reader->error = errno;
    }
    return *size > 0 ? reader->buffer : nullptr;
}

void keep(ScriptReader& reader, int c)
{
    reader.head[reader.headSize++] = static_cast<char>(c);
}

// A UTF-8 byte-order mark, which editors may put at the start of a text
// file, is no part of the chunk: skips it. `c` is the file's first character
// and becomes the one after the mark. False when the file starts with only
// part of a mark: those bytes are the text's own, kept, and nothing more is
// skipped.
bool skipByteOrderMark(ScriptReader& reader, int& c)
{
    static constexpr unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    std::size_t matched = 0;
    while (matched < sizeof mark && c == mark[matched]) {
        ++matched;
        c = std::getc(reader.file);
    }
    if (matched == 0 || matched == sizeof mark) {
        return true;
    }
    for (std::size_t i = 0; i < matched; ++i) {
        keep(reader, mark[i]);
    }
    return false;
}

// A first line that begins with "#" names the interpreter of a script run as
// a command ("#!/usr/bin/env ..."): skips it from `c`, its first character,
// and returns the character after it. Its newline stays, so that the line
// numbers of the rest are right, except in front of bytecode, which must
// start the chunk.
int skipInterpreterLine(ScriptReader& reader, int c)
{
    if (c != '#') {
        return c;
    }
    while ((c = std::getc(reader.file)) != EOF && c != '\n') {}
    c = std::getc(reader.file);
    if (c != bytecodeMark) {
        keep(reader, '\n');
    }
    return c;
}

void skipPreamble(ScriptReader& reader)
{
    int c = std::getc(reader.file);
    if (skipByteOrderMark(reader, c)) {
        c = skipInterpreterLine(reader, c);
    }
    if (c != EOF) {
        keep(reader, c);
    }
}

} // namespace

int loadScript(lua_State* L, const char* path, int directory)
{
    lua_pushfstring(L, "@%s", path);
    const char* chunkName = lua_tostring(L, -1);

    // Not inherited by a program that the process starts meanwhile.
    const int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
    // "rb" serves source and bytecode alike: POSIX has no text mode.
    File file(fd >= 0 ? ::fdopen(fd, "rb") : nullptr);
    if (!file) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        lua_pushfstring(L, "cannot open %s: %s", path, std::strerror(error));
        lua_remove(L, -2);
        return LUA_ERRFILE;
    }
    ScriptReader reader{file.get(), {}, 0, false, {}, 0};
    skipPreamble(reader);
    int status = lua_loadx(L, readScript, &reader, chunkName, "bt");
    // A directory opens; only reading it fails.
    if (std::ferror(file.get())) {
        lua_pop(L, 1);
        lua_pushfstring(L, "cannot read %s: %s", path, std::strerror(reader.error));
        status = LUA_ERRFILE;
    }
    lua_remove(L, -2); // the chunk name
    return status;
}

} // namespace worker
