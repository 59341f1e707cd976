#include "script.h"

#include <cstdio>
#include <memory>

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
    return *size > 0 ? reader->buffer : nullptr;
}

void keep(ScriptReader& reader, int c)
{
    reader.head[reader.headSize++] = static_cast<char>(c);
}

// Skips a UTF-8 byte-order mark and a first line that begins with "#". The
// line's newline is kept so that later line numbers stay right, except in
// front of bytecode, which must start the chunk.
void skipPreamble(ScriptReader& reader)
{
    static constexpr unsigned char byteOrderMark[] = {0xEF, 0xBB, 0xBF};
    int c = std::getc(reader.file);
    for (unsigned char expected : byteOrderMark) {
        if (c != expected) {
            break;
        }
        keep(reader, c);
        c = std::getc(reader.file);
    }
    if (reader.headSize == sizeof byteOrderMark) {
        reader.headSize = 0;
    } else if (reader.headSize > 0) {
        // Only the start of a mark: these bytes are part of the text.
        if (c != EOF) {
            keep(reader, c);
        }
        return;
    }
    if (c == '#') {
        while ((c = std::getc(reader.file)) != EOF && c != '\n') {}
        c = std::getc(reader.file);
        if (c != bytecodeMark) {
            keep(reader, '\n');
        }
    }
    if (c != EOF) {
        keep(reader, c);
    }
}

} // namespace

int loadScript(lua_State* L, const char* path)
{
    lua_pushfstring(L, "@%s", path);
    const char* chunkName = lua_tostring(L, -1);

    // "rb" serves source and bytecode alike: POSIX has no text mode.
    File file(std::fopen(path, "rb"));
    if (!file) {
        lua_pushfstring(L, "cannot open %s", path);
        lua_remove(L, -2);
        return LUA_ERRFILE;
    }
    ScriptReader reader{file.get(), {}, 0, false, {}};
    skipPreamble(reader);
    int status = lua_loadx(L, readScript, &reader, chunkName, "bt");
    // fopen accepts a directory; only reading it fails.
    if (std::ferror(file.get())) {
        lua_pop(L, 1);
        lua_pushfstring(L, "cannot read %s", path);
        status = LUA_ERRFILE;
    }
    lua_remove(L, -2); // the chunk name
    return status;
}

int runScript(lua_State* L)
{
    return lua_pcall(L, 0, LUA_MULTRET, 0);
}

} // namespace worker
