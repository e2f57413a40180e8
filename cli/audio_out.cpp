// SPDX-License-Identifier: GPL-3.0-or-later
// Audio output: WAV and raw PCM written here, FLAC, Ogg Opus and MP3 through libsndfile's
// virtual I/O, sample-rate conversion through libsoxr.
#include "audio_out.h"

#include "replace_file.h"
#include "wav_header.h"

#include <sndfile.h>
#include <soxr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kEncodeBlock = 4096;             // samples per call into a codec

// Rates the codecs take; other rates are resampled to the nearest one above.
constexpr int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};
// Both tables must stay in ascending order: supported_rate takes the first entry above the wanted
// rate as the nearest one, and the last entry as the highest.
constexpr int kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr int kMaxRate = 768000; // beyond any audio device; bounds the resampler's buffers

// Changes only the ASCII letters A to Z, whatever the locale, and leaves other bytes alone. The
// names in kFormatNames are lower case, so "WAV" matches "wav" after this.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Takes err as a value, so the caller must pass errno before another call can change it.
std::string system_error(const std::string &what, int err) {
    return what + ": " + std::strerror(err);
}

// Where the encoded bytes go: a sink, or a file descriptor. Bytes are appended; a seekable
// target also takes writes over what it already holds (the sizes in a header, on finish).
class byte_target {
  public:
    virtual ~byte_target() = default;
    virtual bool append(const void *data, size_t size) = 0;
    virtual bool seekable() const = 0;
    virtual bool overwrite(uint64_t offset, const void *data, size_t size) = 0;
    virtual uint64_t size() const = 0;
    virtual bool commit() = 0; // everything is written: make it visible
    const std::string &error() const { return error_; }
    bool reader_left() const { return reader_left_; }

  protected:
    std::string error_;
    bool reader_left_ = false; // a pipe whose reader closed it (EPIPE)
};

// Passes each piece to the caller's function and keeps only a running byte count, which the
// libsndfile callbacks need as the stream's length. Nothing can be taken back, so it is not
// seekable. Once the function returns false it is not called again, and commit fails too.
class sink_target final : public byte_target {
  public:
    explicit sink_target(byte_sink sink) : sink_(std::move(sink)) {}
    bool append(const void *data, size_t size) override {
        if (stopped_)
            return false;
        // An empty piece succeeds without reaching the receiver.
        if (size == 0)
            return true;
        if (!sink_(data, size)) {
            stopped_ = true;
            error_ = "the receiver stopped taking audio";
            return false;
        }
        size_ += size;
        return true;
    }
    bool seekable() const override { return false; }
    bool overwrite(uint64_t, const void *, size_t) override { return false; }
    uint64_t size() const override { return size_; }
    bool commit() override { return !stopped_; }

  private:
    byte_sink sink_;
    uint64_t size_ = 0;
    bool stopped_ = false;
};

// A descriptor written straight (a pipe, a device, standard output), or a temporary file
// beside the target that commit() renames over it.
class fd_target final : public byte_target {
  public:
    ~fd_target() override {
        if (fd_ >= 0 && owns_fd_ && !replace_.active())
            ::close(fd_);
    }

    bool open(const std::string &path, bool sweep) {
        path_ = path;
        if (path == "-")
            return adopt_stdout();
        if (replace_.begin(path.c_str(), sweep)) {
            fd_ = replace_.fd();
            seekable_ = true;
            return true;
        }
        // A FIFO, a terminal, a device, or a file that cannot be replaced: written as the
        // bytes come.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error_ = system_error("cannot create " + path, errno);
            return false;
        }
        struct stat st {};
        seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        return true;
    }

    bool append(const void *data, size_t size) override {
        if (const int err = write_all(fd_, data, size); err != 0) {
            reader_left_ = err == EPIPE;
            error_ = system_error("cannot write " + path_, err);
            return false;
        }
        size_ += size;
        return true;
    }
    bool seekable() const override { return seekable_; }
    bool overwrite(uint64_t offset, const void *data, size_t size) override {
        off_t at = static_cast<off_t>(base_ + offset);
        if (const int err = write_all(fd_, data, size, &at); err != 0) {
            error_ = system_error("cannot write " + path_, err);
            return false;
        }
        return true;
    }
    uint64_t size() const override { return size_; }

    bool commit() override {
        if (!replace_.active())
            return true;
        fd_ = -1;
        if (const int err = replace_.commit(true); err != 0) {
            error_ = system_error("cannot replace " + path_, err);
            return false;
        }
        return true;
    }

  private:
    bool adopt_stdout() {
        fd_ = STDOUT_FILENO;
        owns_fd_ = false;
        path_ = "standard output";
        // Redirected into a regular file (not appended to): the header can be mended.
        struct stat st {};
        const int flags = ::fcntl(fd_, F_GETFL);
        // lseek fails on a pipe or a terminal, which gives -1 and leaves the stream unseekable.
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
            (flags & O_APPEND) == 0 && at >= 0) {
            seekable_ = true;
            // If 10 bytes were already in the file before this stream, base_ is 10 and a header
            // rewritten at stream offset 0 lands at file offset 10, leaving the earlier bytes
            // intact.
            base_ = static_cast<uint64_t>(at);
        }
        return true;
    }

    std::string path_;     // as given, for messages
    replace_file replace_; // the temporary beside the target, when replacing
    int fd_ = -1;
    bool owns_fd_ = true;
    bool seekable_ = false;
    uint64_t base_ = 0; // where the stream starts in a seekable standard output
    uint64_t size_ = 0;
};

// libsndfile's view of a target. A target that cannot seek takes the stream once: writes
// over bytes already sent (the sizes libsndfile mends when it closes) are dropped, so a
// streamed FLAC says "length unknown", as a stream must.
struct virtual_file {
    byte_target *target;
    sf_count_t position = 0;
    bool failed = false;
};

sf_count_t vio_length(void *user) {
    auto *f = static_cast<virtual_file *>(user);
    return static_cast<sf_count_t>(f->target->size());
}

// Only moves position; the target itself is not touched. A seek beyond the end is refused, so
// position never exceeds the target's size, and vio_write relies on that because it can only
// overwrite or append, not leave a gap. It succeeds on an unseekable target as well, where
// vio_write then drops what falls on sent bytes.
sf_count_t vio_seek(sf_count_t offset, int whence, void *user) {
    auto *f = static_cast<virtual_file *>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR)
        base = f->position;
    else if (whence == SEEK_END)
        base = static_cast<sf_count_t>(f->target->size());
    const sf_count_t to = base + offset;
    if (to < 0 || to > static_cast<sf_count_t>(f->target->size()))
        return -1;
    f->position = to;
    return to;
}

// The stream is opened for writing only, but the callback table has a slot for reading; this one
// reports no data.
sf_count_t vio_read(void *, sf_count_t, void *) { return 0; }

// Splits the bytes at the target's end: the part over existing bytes is overwritten, or dropped if
// the target cannot seek, and the rest is appended. With 100 bytes held, position 90 and count 30,
// 10 go over the old ones, 20 are appended and position becomes 120.
sf_count_t vio_write(const void *data, sf_count_t count, void *user) {
    auto *f = static_cast<virtual_file *>(user);
    // Once a write has failed no later one reaches the target, so the stream cannot continue with
    // a hole in it.
    if (f->failed || count < 0)
        return 0;
    const char *p = static_cast<const char *>(data);
    const uint64_t at = static_cast<uint64_t>(f->position);
    const uint64_t end = f->target->size();
    uint64_t n = static_cast<uint64_t>(count);
    if (at < end) {
        const uint64_t over = std::min(n, end - at);
        if (f->target->seekable() && !f->target->overwrite(at, p, over)) {
            f->failed = true;
            return 0;
        }
        p += over;
        n -= over;
    }
    if (n > 0 && !f->target->append(p, n)) {
        f->failed = true;
        return 0;
    }
    // Dropped bytes count as written too; a smaller number would make libsndfile see a failed
    // write.
    f->position += count;
    return count;
}

sf_count_t vio_tell(void *user) { return static_cast<virtual_file *>(user)->position; }

struct soxr_deleter {
    void operator()(soxr *s) const { soxr_delete(s); }
};

struct sndfile_closer {
    void operator()(SNDFILE *f) const { sf_close(f); }
};

// The rate a codec encodes at: the asked one, else the input's or the nearest above it.
template <size_t N>
int supported_rate(const int (&rates)[N], int wanted, bool asked) {
    // For Opus, 24000 is returned as it is. An input of 22050 with no rate asked gives 24000, and
    // one of 96000, above the whole table, gives 48000. Asking for 22050 outright gives 0, which
    // open turns into an error instead of quietly choosing another rate.
    for (int r : rates)
        if (r == wanted)
            return r;
    if (asked)
        return 0;
    for (int r : rates)
        if (r > wanted)
            return r;
    return rates[N - 1];
}

// Gives "8000, 12000, 16000, 24000 or 48000" for Opus.
std::string rate_list(const int *rates, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::to_string(rates[i]);
    return s;
}

class encoder final : public audio_encoder {
  public:
    encoder(std::unique_ptr<byte_target> target, audio_format format)
        : target_(std::move(target)), format_(format) {
        vfile_.target = target_.get();
    }

    ~encoder() override { discard(); }

    // Settles the rate first, then the resampler, then the codec, because the WAV header and
    // libsndfile both need the final output rate. Errors in the rates are found before a byte is
    // written. An output rate of 0 means none was asked for: WAV, raw and FLAC then keep the
    // input's rate.
    bool open(int input_rate, int output_rate, std::string *error) {
        if (input_rate <= 0 || input_rate > kMaxRate) {
            *error = "invalid input sample rate " + std::to_string(input_rate);
            return false;
        }
        if (output_rate < 0 || output_rate > kMaxRate) {
            *error = "invalid output sample rate " + std::to_string(output_rate) +
                     " (1 to " + std::to_string(kMaxRate) + " Hz)";
            return false;
        }
        const bool asked = output_rate != 0;
        int rate = asked ? output_rate : input_rate;
        if (format_ == audio_format::ogg_opus || format_ == audio_format::mp3) {
            const bool opus = format_ == audio_format::ogg_opus;
            rate = opus ? supported_rate(kOpusRates, rate, asked)
                        : supported_rate(kMp3Rates, rate, asked);
            if (rate == 0) {
                *error = std::string(opus ? "Opus" : "MP3") + " takes " +
                         (opus ? rate_list(kOpusRates, std::size(kOpusRates))
                               : rate_list(kMp3Rates, std::size(kMp3Rates))) +
                         " Hz, not " + std::to_string(output_rate);
                return false;
            }
        }
        output_rate_ = rate;
        if (rate != input_rate) {
            soxr_error_t err = nullptr;
            soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
            io.flags |= SOXR_NO_DITHER; // dither noise is random: the same text would differ

            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            resampler_.reset(soxr_create(input_rate, rate, 1, &err, &io, &quality, nullptr));
            if (err != nullptr || !resampler_) {
                *error = std::string("cannot resample: ") + (err ? err : "out of memory");
                return false;
            }
            // Output samples per input sample, used by write to size its buffer.
            ratio_ = static_cast<double>(rate) / input_rate;
        }
        if (!open_codec()) {
            *error = error_;
            return false;
        }
        return true;
    }

    bool write(const int16_t *samples, size_t count) override {
        if (!usable())
            return false;
        if (count == 0)
            return true;
        // Tested after the count, so a null pointer with no samples is accepted.
        if (samples == nullptr)
            return fail("samples is null but count is " + std::to_string(count));
        if (!resampler_)
            return encode(samples, count);
        // Room for the expected output plus a margin for samples the resampler held back earlier.
        // For 4096 samples from 22050 to 24000 Hz that is 4458 + 64 = 4522. The size need not be
        // exact: the loop below goes on with whatever input was not taken.
        resampled_.resize(static_cast<size_t>(static_cast<double>(count) * ratio_) + 64);
        size_t in_done = 0;
        while (in_done < count) {
            size_t used = 0, made = 0;
            const soxr_error_t err =
                soxr_process(resampler_.get(), samples + in_done, count - in_done, &used,
                             resampled_.data(), resampled_.size(), &made);
            if (err != nullptr)
                return fail(std::string("cannot resample: ") + err);
            // The resampler may take input and return nothing yet, while its filter fills; encode
            // accepts a count of zero.
            in_done += used;
            if (!encode(resampled_.data(), made))
                return false;
            // No progress in either direction would otherwise repeat for ever.
            if (used == 0 && made == 0)
                break;
        }
        return true;
    }

    bool finish() override {
        if (!usable())
            return false;
        if (resampler_) {
            resampled_.resize(kEncodeBlock);
            for (;;) { // the samples held back for the filter's look-ahead
                size_t made = 0;
                const soxr_error_t err = soxr_process(resampler_.get(), nullptr, 0, nullptr,
                                                      resampled_.data(), resampled_.size(), &made);
                if (err != nullptr)
                    return fail(std::string("cannot resample: ") + err);
                if (made == 0)
                    break;
                if (!encode(resampled_.data(), made))
                    return false;
            }
        }
        finished_ = true;
        if (sndfile_) {
            const int status = sf_close(sndfile_.release());
            if (vfile_.failed)
                return fail(target_->error());
            if (status != 0)
                return fail(std::string("cannot finish the ") + audio_format_name(format_) +
                            " stream: " + sf_error_number(status));
        }
        if (header_pending_) { // no audio at all: the sizes are known, and are 0
            header_pending_ = false;
            unsigned char header[WAV_HEADER_SIZE];
            wav_header_fill(header, output_rate_, 0);
            if (!target_->append(header, sizeof header))
                return fail(target_->error());
        }
        if (format_ == audio_format::wav && target_->seekable()) {
            unsigned char header[WAV_HEADER_SIZE];
            wav_header_fill(header, output_rate_, static_cast<uint32_t>(data_bytes_));
            if (!target_->overwrite(0, header, sizeof header))
                return fail(target_->error());
        }
        if (!target_->commit())
            return fail(target_->error());
        return true;
    }

    void discard() override {
        if (finished_)
            return;
        finished_ = true;
        discarded_ = true;
        vfile_.failed = true; // libsndfile's closing writes go nowhere
        sndfile_.reset();
        resampler_.reset();
        target_.reset(); // a file's temporary is removed with it
    }

    const std::string &error() const override { return error_; }

    bool reader_left() const override { return target_ && target_->reader_left(); }

    // Measured in encoded output samples: 48000 of them at 24000 Hz are 2 seconds. Samples still
    // held in the resampler are not counted until finish drains them.
    double seconds() const override {
        return static_cast<double>(frames_) / static_cast<double>(output_rate_);
    }

  private:
    bool usable() {
        if (failed_)
            return false;
        if (finished_)
            return fail(discarded_ ? "the stream was discarded" : "the stream is already finished");
        return true;
    }

    // Returns false so that callers can write "return fail(...)"; the state is final, as nothing
    // resets failed_.
    bool fail(const std::string &message) {
        failed_ = true;
        error_ = message;
        return false;
    }

    bool open_codec() {
        if (format_ == audio_format::raw)
            return true;
        if (format_ == audio_format::wav) {
            // Held back for the first audio: a reader that tells a pipe's type from its
            // first read (sox) must see the header and samples in one.
            header_pending_ = true;
            return true;
        }
        SF_INFO info{};
        info.samplerate = output_rate_;
        info.channels = 1;
        if (format_ == audio_format::flac)
            info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        else if (format_ == audio_format::ogg_opus)
            info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
        else
            info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
        sndfile_.reset(sf_open_virtual(&io, SFM_WRITE, &info, &vfile_));
        if (!sndfile_) {
            if (vfile_.failed)
                return fail(target_->error());
            return fail(std::string("cannot start a ") + audio_format_name(format_) +
                        " stream at " + std::to_string(output_rate_) +
                        " Hz: " + sf_strerror(nullptr));
        }
        if (format_ == audio_format::mp3) {
            // Constant bitrate: a reader of a stream without the header of a variable one
            // (never mended in a stream) takes its length from the first frame's bitrate.
            int mode = SF_BITRATE_MODE_CONSTANT;
            sf_command(sndfile_.get(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        }
        return true;
    }

    // The single way to the output for samples at the output rate, whether they come from write
    // directly or from the resampler.
    bool encode(const int16_t *samples, size_t count) {
        if (count == 0)
            return true;
        frames_ += count;
        if (format_ == audio_format::wav || format_ == audio_format::raw)
            return encode_pcm(samples, count);
        // Large inputs go in pieces of at most 4096 samples: 10000 become 4096, 4096 and 1808. A
        // failed target is looked for after each piece, before the count is judged.
        while (count > 0) {
            const size_t n = std::min(count, kEncodeBlock);
            const sf_count_t wrote = sf_write_short(sndfile_.get(), samples, static_cast<sf_count_t>(n));
            if (vfile_.failed)
                return fail(target_->error());
            if (wrote != static_cast<sf_count_t>(n))
                return fail(std::string("cannot encode ") + audio_format_name(format_) + ": " +
                            sf_strerror(sndfile_.get()));
            samples += n;
            count -= n;
        }
        return true;
    }

    bool encode_pcm(const int16_t *samples, size_t count) {
        const uint64_t bytes = static_cast<uint64_t>(count) * 2;
        if (format_ == audio_format::wav && data_bytes_ + bytes > WAV_MAX_DATA_BYTES)
            return fail("a WAV stream holds at most " + std::to_string(WAV_MAX_DATA_BYTES / 2) +
                        " samples");
        data_bytes_ += bytes;
        if (header_pending_)
            return append_header_with(samples, count);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return target_->append(samples, static_cast<size_t>(bytes)) || fail(target_->error());
#else
        unsigned char buf[2 * kEncodeBlock];
        while (count > 0) {
            const size_t n = std::min(count, kEncodeBlock);
            for (size_t i = 0; i < n; ++i)
                wav_put_u16(buf + 2 * i, static_cast<uint16_t>(samples[i]));
            if (!target_->append(buf, 2 * n))
                return fail(target_->error());
            samples += n;
            count -= n;
        }
        return true;
#endif
    }

    // The WAV header and the first samples in one write. A stream's sizes are the largest,
    // as they are not known yet; a file's are mended by finish().
    bool append_header_with(const int16_t *samples, size_t count) {
        header_pending_ = false;
        std::vector<unsigned char> bytes(WAV_HEADER_SIZE + 2 * count);
        wav_header_fill(bytes.data(), output_rate_, WAV_STREAMED_SIZE);
        for (size_t i = 0; i < count; ++i)
            wav_put_u16(bytes.data() + WAV_HEADER_SIZE + 2 * i, static_cast<uint16_t>(samples[i]));
        return target_->append(bytes.data(), bytes.size()) || fail(target_->error());
    }

    std::unique_ptr<byte_target> target_;
    audio_format format_;
    virtual_file vfile_{nullptr};
    std::unique_ptr<SNDFILE, sndfile_closer> sndfile_;
    std::unique_ptr<soxr, soxr_deleter> resampler_;
    std::vector<int16_t> resampled_;
    double ratio_ = 1.0;
    int output_rate_ = 0;
    uint64_t frames_ = 0;     // samples encoded, at the output rate
    uint64_t data_bytes_ = 0; // PCM bytes written (WAV and raw)
    bool failed_ = false;
    bool finished_ = false;
    bool discarded_ = false;
    bool header_pending_ = false; // a WAV header not yet sent
    std::string error_;
};

// Takes ownership of the target. If open fails, the encoder and the target go with it, which also
// removes a temporary file. error may be null; on success it is left untouched.
std::unique_ptr<audio_encoder> make_encoder(std::unique_ptr<byte_target> target,
                                            audio_format format, int input_rate,
                                            int output_rate, std::string *error) {
    std::string message;
    auto enc = std::make_unique<encoder>(std::move(target), format);
    if (!enc->open(input_rate, output_rate, &message)) {
        if (error != nullptr)
            *error = message;
        return nullptr;
    }
    return enc;
}

} // namespace

namespace {

// Each format's canonical name, the other name it answers to, and its media type.
struct format_names {
    audio_format format;
    const char *name;
    const char *alias;
    const char *mime;
};

// One row per format. Names and aliases must be lower case, because the lookup lowers only the
// text it is given, and a missing alias is null.
constexpr format_names kFormatNames[] = {
    {audio_format::wav, "wav", nullptr, "audio/wav"},
    {audio_format::raw, "pcm", "raw", "audio/pcm"},
    {audio_format::flac, "flac", nullptr, "audio/flac"},
    {audio_format::ogg_opus, "opus", "ogg", "audio/ogg"},
    {audio_format::mp3, "mp3", nullptr, "audio/mpeg"},
};

// Null for a value without a row; the two public functions below then fall back to a fixed string.
const format_names *names_of(audio_format format) {
    for (const format_names &f : kFormatNames)
        if (f.format == format)
            return &f;
    return nullptr;
}

} // namespace

// Accepts the canonical name or the alias in any letter case, so "OGG" gives ogg_opus and "raw"
// gives raw. The alias is checked for null before it is compared.
std::optional<audio_format> audio_format_from_name(std::string_view name) {
    const std::string n = lower(name);
    for (const format_names &f : kFormatNames)
        if (n == f.name || (f.alias != nullptr && n == f.alias))
            return f.format;
    return std::nullopt;
}

// Uses what follows the last dot, if that dot is in the file name and not in a directory:
// "out/a.FLAC" gives flac, "v1.2/speech" gives nothing. A path ending in a dot leaves an empty
// name, which matches no row.
std::optional<audio_format> audio_format_from_path(std::string_view path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return std::nullopt;
    return audio_format_from_name(path.substr(dot + 1));
}

// Points into the static table, so the caller must not free it. It also names the codec in the
// encoder's messages.
const char *audio_format_name(audio_format format) {
    const format_names *f = names_of(format);
    return f != nullptr ? f->name : "?";
}

const char *audio_format_mime(audio_format format) {
    const format_names *f = names_of(format);
    return f != nullptr ? f->mime : "application/octet-stream";
}

// An empty sink is refused here, before sink_target could call it. For WAV the sink receives the
// header during this call, ahead of any sample.
std::unique_ptr<audio_encoder> audio_encoder_to_sink(audio_format format, int input_rate,
                                                     int output_rate, byte_sink sink,
                                                     std::string *error) {
    if (!sink) {
        if (error != nullptr)
            *error = "no sink for the audio";
        return nullptr;
    }
    return make_encoder(std::make_unique<sink_target>(std::move(sink)), format, input_rate,
                        output_rate, error);
}

std::unique_ptr<audio_encoder> audio_encoder_to_file(const std::string &path,
                                                     audio_format format, int input_rate,
                                                     int output_rate, std::string *error,
                                                     bool sweep) {
    auto target = std::make_unique<fd_target>();
    if (path.empty() || !target->open(path, sweep)) {
        if (error != nullptr)
            *error = path.empty() ? "the output path is empty" : target->error();
        return nullptr;
    }
    return make_encoder(std::move(target), format, input_rate, output_rate, error);
}
