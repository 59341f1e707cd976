// worker-run's standard streams, in-process: the two stream formats, reading
// standard input into them, and writing standard output without waiting.

#include "chunk_size.h"
#include "frames.h"
#include "posix/unique_fd.h"
#include "standard_input.h"
#include "standard_output.h"
#include "stream_formats.h"
#include "support.h"
#include "unread_outputs.h"
#include "worker_run_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

// Every message the format gives for `pieces` arriving one after another,
// then for the end of the input; and what it drops at the end.
struct Taken {
    std::vector<std::string> messages;
    std::size_t dropped = 0;
};

// Drains the format after every piece, so a message has to come out as soon as its last byte is
// in. Only after the last piece does next(true) tell the format that the input has ended, which
// lets a last line without its newline out. held() is read after that, so it counts just the bytes
// that never became a message.
Taken takeAll(run::StreamFormat& format, const std::vector<std::string>& pieces)
{
    Taken taken;
    for (const std::string& piece : pieces) {
        format.append(piece);
        while (auto message = format.next(false)) {
            taken.messages.push_back(*message);
        }
    }
    while (auto message = format.next(true)) {
        taken.messages.push_back(*message);
    }
    taken.dropped = format.held();
    return taken;
}

// One input and what must come of it. `pieces` are appended one by one, an empty one included, and
// `dropped` is the number of bytes still held once the end of the input has been told.
struct FormatCase {
    const char* name;
    run::Mode mode;
    std::vector<std::string> pieces;
    std::vector<std::string> messages;
    std::size_t dropped;

    // So that a failure names its case.
    friend void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }
};

class StreamFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(StreamFormats, TakeMessagesHoweverTheInputArrives)
{
    const auto format = run::streamFormat(GetParam().mode);
    const Taken taken = takeAll(*format, GetParam().pieces);
    EXPECT_EQ(taken.messages, GetParam().messages);
    EXPECT_EQ(taken.dropped, GetParam().dropped);
}

// The explicit length 10 keeps the zero byte at the end, which a plain literal would lose. This
// must stay above formatCases, whose initialisers read it.
const std::string twoFrames = frames({"one", std::string("two\nlines\0", 10)});

// In ALastFrameCutShort the first frame takes 9 bytes, a 4-byte header and "whole". The cut at 14
// leaves 5 bytes of the second, its header and the "c", and these are what is dropped. A format in
// Lines mode drops nothing in these cases, since the end of the input completes a last line.
const FormatCase formatCases[] = {
    {"Lines", run::Mode::Lines, {"hello\nworld\n"}, {"hello", "world"}, 0},
    {"AnEmptyLineAndALastLineWithoutItsNewline", run::Mode::Lines, {"\nlast"}, {"", "last"}, 0},
    {"LinesInPieces", run::Mode::Lines, {"he", "llo\nwo", "", "rld\n\n"}, {"hello", "world", ""}, 0},
    {"ZeroBytesInALine", run::Mode::Lines, {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}, 0},
    {"NoInput", run::Mode::Lines, {}, {}, 0},
    {"Frames", run::Mode::Raw, {twoFrames}, {"one", std::string("two\nlines\0", 10)}, 0},
    {"FramesByteByByte", run::Mode::Raw,
        [] {
            // One string for each byte, so that headers and bodies alike are split at every
            // possible place.
            std::vector<std::string> bytes;
            for (const char byte : twoFrames) {
                bytes.emplace_back(1, byte);
            }
            return bytes;
        }(),
        {"one", std::string("two\nlines\0", 10)}, 0},
    {"AnEmptyFrame", run::Mode::Raw, {frames({""})}, {""}, 0},
    {"ALastFrameCutShort", run::Mode::Raw, {frames({"whole", "cut"}).substr(0, 14)}, {"whole"}, 5},
    // "hello" with a big-endian header, which claims 83886080 bytes.
    {"AHeaderInTheWrongByteOrder", run::Mode::Raw, {std::string("\0\0\0\5hello", 9)}, {}, 9},
    {"AHeaderCutShort", run::Mode::Raw, {frames({"whole"}) + std::string("\5\0", 2)}, {"whole"}, 2},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Run, StreamFormats, ::testing::ValuesIn(formatCases), [](const auto& test) { return test.param.name; });

TEST(StreamFormats, WriteEachMessageAsTheirInputCarriesIt)
{
    const std::string large(3 * run::chunkSize, 'x'); // queued as it is, beside the short ones
    const struct {
        run::Mode mode;
        std::vector<std::string> messages;
        std::string written;
    } cases[] = {
        {run::Mode::Lines, {"one", "", large, "two"}, "one\n\n" + large + "\ntwo\n"},
        {run::Mode::Raw, {"one", std::string("\0", 1), large}, frames({"one", std::string("\0", 1), large})},
    };
    for (const auto& c : cases) {
        parent::Pipe pipe = parent::makePipe();
        std::string written;
        // Reads beside the writer, for a full pipe that nobody empties would keep the output busy
        // for ever. It asks for one byte more than expected, so that a surplus byte shows up in
        // the comparison.
        std::thread reader([&] { written = readUpTo(pipe.readEnd.get(), c.written.size() + 1, 10s); });
        {
            run::StandardOutput output(pipe.writeEnd.get());
            for (const std::string& message : c.messages) {
                // Each message gets a new format, so nothing written may depend on state kept from
                // the message before.
                run::streamFormat(c.mode)->write(message, output);
            }
            // Flushes until nothing is queued, while the output and its descriptor still exist;
            // whatever was still queued after this block would be missing from the comparison.
            while (output.busy()) {
                output.flush();
            }
        }
        // Ends the reader's input. Without this it would wait out its 10 seconds for the extra
        // byte. `written` may be looked at only after the join.
        pipe.writeEnd.reset();
        reader.join();
        EXPECT_EQ(written, c.written) << (c.mode == run::Mode::Raw ? "raw" : "lines");
    }
}

TEST(StreamFormats, ALongLineArrivingInPiecesIsSearchedOnce)
{
    // Two million pieces of one byte. Searched from the line's start after
    // each, the line would cost a million million bytes scanned, hours; searched
    // once, it costs the appends.
    const std::size_t length = 2 << 20;
    run::LinesFormat format;
    for (std::size_t i = 0; i < length; ++i) {
        format.append("x");
        // Asking after each byte is what makes the format search. An answer of nothing must not
        // make it forget how far it has looked.
        ASSERT_FALSE(format.next(false));
    }
    format.append("\n");
    EXPECT_EQ(format.next(false), std::string(length, 'x'));
    EXPECT_EQ(format.held(), 0U);
}

TEST(StreamFormats, DroppedInputIsCountedInBytes)
{
    EXPECT_EQ(
        run::droppedInputLine(5), "worker-run: dropped 5 bytes of an unfinished frame at the end of standard input\n");
}

// Follows one line cut by the end of the input: "tw" stays in the format while the pipe is open,
// and comes out as a message only when next is told that the end has come.
TEST(StandardInput, ReadsWhatHasComeIntoTheFormatUntilTheEnd)
{
    parent::Pipe pipe = parent::makePipe();
    run::StandardInput input(pipe.readEnd.get());
    run::LinesFormat format;
    writeAll(pipe.writeEnd.get(), "one\ntw", 10s);
    EXPECT_TRUE(input.readInto(format));
    EXPECT_EQ(format.next(false), "one");
    EXPECT_FALSE(format.next(false));
    // With the only write end closed and the pipe empty, the next read finds the end, which
    // readInto reports as false.
    pipe.writeEnd.reset();
    EXPECT_FALSE(input.readInto(format));
    EXPECT_EQ(format.next(true), "tw");

    run::StandardInput unreadable(pipe.writeEnd.get()); // closed
    // The object is made outside the try block, so the error has to come from the read and not
    // from the constructor.
    try {
        unreadable.readInto(format);
        ADD_FAILURE() << "read a closed descriptor";
    } catch (const std::system_error& error) {
        EXPECT_STREQ(error.what(), "cannot read standard input: Bad file descriptor");
    }
}

class StandardOutputOn : public ::testing::TestWithParam<OutputKind> {};

// Reads what is there now, without waiting.
std::string readNow(int fd)
{
    std::string got;
    char buffer[65536];
    pollfd ready{fd, POLLIN, 0};
    // POLLIN is checked by itself because a hang-up alone also makes poll return 1.
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // At the end of the input a descriptor can stay readable for ever, with reads of 0 bytes,
        // so the loop has to stop here. An error also just ends it, and what was read before is
        // returned.
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_P(StandardOutputOn, AReaderThatStopsReadingHoldsUpTheOutputButNeverTheWriter)
{
    // In a child of the test, which is killed if a write waits.
    const std::string seen = inChildProcess([](int report) {
        Output output = GetParam().make();
        ::fcntl(output.reader.get(), F_SETFL, O_NONBLOCK);
        run::StandardOutput standardOutput(output.writer.get());
        std::string written;
        // 64 pieces of 64 KiB make 4 MiB, meant to be more than any of the outputs takes in
        // unread. Each piece has another letter than its neighbours, so lost or swapped pieces
        // show. The string passed to write is a temporary, so the output has to keep for itself
        // what it cannot write yet.
        for (int piece = 0; piece < 64; ++piece) {
            written += std::string(64 << 10, static_cast<char>('a' + piece % 26));
            standardOutput.write(written.substr(written.size() - (64 << 10)));
        }
        std::string result = standardOutput.busy() ? "busy" : "all written";
        // The description it was given stays blocking, for others share it.
        result += (::fcntl(output.writer.get(), F_GETFL) & O_NONBLOCK) ? ", non-blocking" : ", blocking";
        std::string read;
        // Makes room by reading, waits up to a second until the output's own descriptor takes
        // more, then flushes. The order matters: nobody else empties the reader's end, so polling
        // before reading would only wait.
        while (standardOutput.busy()) {
            read += readNow(output.reader.get());
            pollfd writable{standardOutput.fd(), POLLOUT, 0};
            ::poll(&writable, 1, 1000);
            standardOutput.flush();
        }
        // The last flush can end the loop with bytes still unread.
        read += readNow(output.reader.get());
        // A mismatch reports only the size, not 4 MiB of text: 4194304 bytes would mean that the
        // amount is right but the content is not.
        result += read == written ? ", every byte in order" : ", " + std::to_string(read.size()) + " bytes";
        [[maybe_unused]] const ssize_t n = ::write(report, result.data(), result.size());
    });
    EXPECT_EQ(seen, "busy, blocking, every byte in order");
}

INSTANTIATE_TEST_SUITE_P(
    Run, StandardOutputOn, ::testing::ValuesIn(outputKinds), [](const auto& test) { return test.param.name; });

TEST(StandardOutput, AReaderThatHasGoneClosesItQuietly)
{
    // A terminal that goes away is a hang-up instead, with its own signal.
    for (const OutputKind& kind : {outputKinds[0], outputKinds[1], outputKinds[2]}) {
        Output output = kind.make();
        run::StandardOutput standardOutput(output.writer.get());
        standardOutput.write("first");
        // There is no flush before this, so write itself must have passed on what fitted.
        EXPECT_EQ(readNow(output.reader.get()), "first") << kind.name;
        output.reader.reset();
        // No SIGPIPE either: it would end the test.
        standardOutput.write("after");
        EXPECT_TRUE(standardOutput.closed()) << kind.name;
        EXPECT_FALSE(standardOutput.busy()) << kind.name;
        // Once closed, the output discards what it is given and does not queue it, so a loop that
        // waits for busy() to turn false still ends.
        standardOutput.write("dropped");
        EXPECT_FALSE(standardOutput.busy()) << kind.name;
    }
}

TEST(StandardOutput, AFileIsWrittenThroughTheDescriptionItShares)
{
    // The offset is the one the file's description shares with others.
    const std::string path = writeScript("");
    const parent::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Moves the shared offset to 7. "written" must then land at 7 to 13 and " after" at 14; an
    // output with a description of its own would start at 0 and overwrite "before ".
    ASSERT_EQ(::write(file.get(), "before ", 7), 7);
    run::StandardOutput standardOutput(file.get());
    EXPECT_EQ(standardOutput.fd(), file.get());
    standardOutput.write("written");
    EXPECT_FALSE(standardOutput.busy());
    ASSERT_EQ(::write(file.get(), " after", 6), 6);
    EXPECT_EQ(readFile(path), "before written after");
}

TEST(StandardOutput, AFailedWriteIsAnError)
{
    const std::string path = writeScript("");
    // The descriptor is open, but not for writing, so the write fails with EBADF. Unlike a reader
    // that has gone, this must throw.
    const parent::UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    run::StandardOutput standardOutput(readOnly.get());
    try {
        standardOutput.write("x");
        ADD_FAILURE() << "wrote to a read-only file";
    } catch (const std::system_error& error) {
        EXPECT_STREQ(error.what(), "cannot write standard output: Bad file descriptor");
    }
}

} // namespace
} // namespace worker::testing
