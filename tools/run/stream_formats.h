#pragma once

#include "frames/frame_decoder.h"
#include "standard_output.h"

#include <worker/parent.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace worker::run {

// Lines, the default, or frames (--raw).
enum class Mode { Lines, Raw };

// How messages look on worker-run's standard input and output.
class StreamFormat {
public:
    virtual ~StreamFormat() = default;

    // Takes bytes read from standard input.
    virtual void append(std::string_view input) = 0;
    // The next whole message of the input; once the input has ended, also
    // what is left of it, if that makes a message.
    virtual std::optional<std::string> next(bool inputEnded) = 0;
    // Bytes held that make no whole message yet; once the input has ended
    // and every message was taken, what is dropped.
    virtual std::size_t held() const = 0;
    // Queues a message from a worker on standard output, moved, not copied.
    virtual void write(std::string message, StandardOutput& output) const = 0;
    // Queues what `worker` has sent that can go on now; false when it has
    // sent nothing more yet, or its output has ended. Throws what
    // WorkerProcess::tryReceive throws.
    virtual bool relay(parent::WorkerProcess& worker, StandardOutput& output) const = 0;
};

// A message is a line without its newline; a last line needs none. With
// NUL as the separator (--null), a record ends at a zero byte instead, so a
// message may hold newlines.
class LinesFormat final : public StreamFormat {
public:
    explicit LinesFormat(char separator = '\n')
        : separator_(separator)
    {
    }
    void append(std::string_view input) override;
    std::optional<std::string> next(bool inputEnded) override;
    std::size_t held() const override;
    void write(std::string message, StandardOutput& output) const override;
    bool relay(parent::WorkerProcess& worker, StandardOutput& output) const override;

private:
    char separator_;
    std::string input_;
    std::size_t start_ = 0; // where the first line not yet taken begins
    // Where the search for its newline goes on: the bytes before have none,
    // so a long line arriving in pieces is searched once, not once a piece.
    std::size_t searched_ = 0;
};

// Frames both ways, as the worker reads and writes them. An unfinished frame
// at the end of the input never reaches the worker; held() tells its size.
// A single worker's frames are passed on as their bytes arrive, so none is
// held whole.
class FramesFormat final : public StreamFormat {
public:
    void append(std::string_view input) override;
    std::optional<std::string> next(bool inputEnded) override;
    std::size_t held() const override;
    void write(std::string message, StandardOutput& output) const override;
    bool relay(parent::WorkerProcess& worker, StandardOutput& output) const override;

private:
    parent::FrameDecoder input_;
};

// `separator` ends each record in lines mode.
std::unique_ptr<StreamFormat> streamFormat(Mode mode, char separator = '\n');

// What worker-run says when the input ended inside a frame, leaving `bytes`
// that never reach a worker.
std::string droppedInputLine(std::size_t bytes);

} // namespace worker::run
