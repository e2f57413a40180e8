// SPDX-License-Identifier: GPL-3.0-or-later
// The command's audio output: every format decodes (libsndfile reading back from memory,
// sox reading the files), resampling scales the length, a sink can stop it, and a file
// is replaced only by a finished stream.
#include "audio_out.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using test_util::le32;
using test_util::read_file;
using test_util::TempDir;

namespace {

// Most streams here are made at this rate. Opus doesn't support it, so the Opus streams are
// resampled even when no output rate is asked for.
constexpr int kRate = 22050;

// A 440 Hz tone at half scale.
std::vector<int16_t> tone(size_t count, int rate = kRate) {
    // The peak is 16000, a little under half of 32767, which leaves room for a lossy codec or a
    // resampler to overshoot without clipping.
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440.0 * i / rate));
    return s;
}

// Gives loudness without regard to where samples sit, so it can compare signals that a codec has
// shifted or padded. A tone with a peak of 16000 gives about 16000 / sqrt(2) = 11314. An empty
// vector gives 0 and avoids dividing by zero.
double rms(const std::vector<int16_t> &s) {
    double sum = 0;
    for (int16_t v : s)
        sum += double(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / s.size());
}

// Encodes samples, handed over in uneven pieces as sentences come, into memory.
std::string encode(audio_format format, const std::vector<int16_t> &samples, int in_rate,
                   int out_rate = 0, std::string *error = nullptr) {
    // Declared before the encoder because the sink holds references to it, and it must outlive the
    // object that calls the sink.
    std::string bytes;
    std::string why;
    auto enc = audio_encoder_to_sink(format, in_rate, out_rate,
                                     [&](const void *d, size_t n) {
                                         bytes.append(static_cast<const char *>(d), n);
                                         return true;
                                     },
                                     &why);
    // A failed creation returns an empty string and, if the caller asked, the reason. Errors in
    // write or finish are reported as test failures instead.
    if (!enc) {
        if (error != nullptr)
            *error = why;
        return {};
    }
    // Pieces grow by half: 1000, 1500, 2250, 3375 and so on. For 22050 samples the seventh is cut
    // to the 1270 that are left. Sizes that match no codec's frame make the encoder carry a
    // remainder from one call to the next.
    size_t at = 0, piece = 1000;
    while (at < samples.size()) {
        const size_t n = std::min(piece, samples.size() - at);
        EXPECT_TRUE(enc->write(samples.data() + at, n)) << enc->error();
        at += n;
        piece = piece * 3 / 2;
    }
    // The stream is complete only after this call: a codec may still hold samples back until it
    // knows that no more will come.
    EXPECT_TRUE(enc->finish()) << enc->error();
    return bytes;
}

// libsndfile reading a stream from memory.
struct memory_file {
    // Borrowed, not copied: the string must live until the stream is closed.
    const std::string *bytes;
    // The read position that the callbacks share. mem_seek and mem_read keep it between 0 and the
    // length.
    sf_count_t at = 0;
};

sf_count_t mem_length(void *u) { return static_cast<sf_count_t>(static_cast<memory_file *>(u)->bytes->size()); }
sf_count_t mem_seek(sf_count_t off, int whence, void *u) {
    auto *m = static_cast<memory_file *>(u);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : mem_length(u);
    // Clamping keeps the position inside the data, so the number of bytes left in mem_read can't
    // become negative. In 100 bytes, seeking to 5 past the end gives 100.
    m->at = std::clamp<sf_count_t>(base + off, 0, mem_length(u));
    return m->at;
}
sf_count_t mem_read(void *p, sf_count_t n, void *u) {
    auto *m = static_cast<memory_file *>(u);
    // At the end this makes n 0, and returning 0 tells libsndfile that the data is over.
    n = std::min(n, mem_length(u) - m->at);
    std::memcpy(p, m->bytes->data() + m->at, static_cast<size_t>(n));
    m->at += n;
    return n;
}
// The stream is opened for reading only; this is here to fill the callback table.
sf_count_t mem_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t mem_tell(void *u) { return static_cast<memory_file *>(u)->at; }

struct decoded {
    bool ok = false;
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
};

decoded decode(const std::string &bytes, audio_format format, int raw_rate = kRate) {
    decoded out;
    memory_file m{&bytes};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    // A raw stream has no header, so libsndfile must be told its rate, channels and encoding. For
    // the other formats info stays zero and is filled in from the stream.
    if (format == audio_format::raw) {
        info.samplerate = raw_rate;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    SNDFILE *f = sf_open_virtual(&io, SFM_READ, &info, &m);
    if (f == nullptr) {
        // There is no handle after a failed open; passing null to sf_strerror asks for the reason
        // of that failure. The result goes back with ok still false, for the caller to check.
        ADD_FAILURE() << "libsndfile cannot read the " << audio_format_name(format)
                      << " stream: " << sf_strerror(nullptr);
        return out;
    }
    out.rate = info.samplerate;
    out.channels = info.channels;
    int16_t buf[4096];
    sf_count_t n;
    // Samples come back as 16-bit whatever the encoding, so lossless and lossy formats share this
    // loop. It ends when a read returns 0.
    while ((n = sf_read_short(f, buf, 4096)) > 0)
        out.samples.insert(out.samples.end(), buf, buf + n);
    sf_close(f);
    out.ok = true;
    return out;
}

} // namespace

TEST(AudioOut, FormatsByNameAndExtension) {
    // Names match in any letter case. A path needs a real extension: a bare "wav" has none, a dot
    // in a directory name as in ".wav/x" doesn't count, and in "x.wav.txt" only the last part is
    // looked at.
    struct {
        const char *text;
        std::optional<audio_format> by_name, by_path;
    } cases[] = {
        {"wav", audio_format::wav, std::nullopt},
        {"WAV", audio_format::wav, std::nullopt},
        {"pcm", audio_format::raw, std::nullopt},
        {"raw", audio_format::raw, std::nullopt},
        {"flac", audio_format::flac, std::nullopt},
        {"opus", audio_format::ogg_opus, std::nullopt},
        {"ogg", audio_format::ogg_opus, std::nullopt},
        {"mp3", audio_format::mp3, std::nullopt},
        {"aac", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"out.Mp3", std::nullopt, audio_format::mp3},
        {"dir/speech.flac", std::nullopt, audio_format::flac},
        {"a.b/noext", std::nullopt, std::nullopt},
        {".wav/x", std::nullopt, std::nullopt},
        {"x.opus", std::nullopt, audio_format::ogg_opus},
        {"x.pcm", std::nullopt, audio_format::raw},
        {"x.wav.txt", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(audio_format_from_name(c.text), c.by_name);
        EXPECT_EQ(audio_format_from_path(c.text), c.by_path);
    }
    struct {
        audio_format format;
        const char *name, *mime;
    } names[] = {
        {audio_format::wav, "wav", "audio/wav"},
        {audio_format::raw, "pcm", "audio/pcm"},
        {audio_format::flac, "flac", "audio/flac"},
        {audio_format::ogg_opus, "opus", "audio/ogg"},
        {audio_format::mp3, "mp3", "audio/mpeg"},
    };
    for (const auto &n : names) {
        EXPECT_STREQ(audio_format_name(n.format), n.name);
        EXPECT_STREQ(audio_format_mime(n.format), n.mime);
        // The name of a format must lead back to it. The aliases "raw" and "ogg" are accepted
        // above, but the names given out are "pcm" and "opus".
        EXPECT_EQ(audio_format_from_name(n.name), n.format);
    }
}

// Each format decodes to about the samples given, at the rate it says.
TEST(AudioOut, EveryFormatDecodes) {
    const std::vector<int16_t> samples = tone(kRate); // one second
    struct {
        audio_format format;
        int rate;        // the rate the stream is decoded at
        double tolerance; // of the length, in seconds: codecs pad their frames
        bool exact;      // lossless: the very samples come back
    } cases[] = {
        {audio_format::wav, kRate, 0, true},
        {audio_format::raw, kRate, 0, true},
        {audio_format::flac, kRate, 0, true},
        {audio_format::mp3, kRate, 0.12, false},
        {audio_format::ogg_opus, 24000, 0.03, false}, // Opus has no 22050 Hz mode
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(audio_format_name(c.format));
        const std::string bytes = encode(c.format, samples, kRate);
        ASSERT_FALSE(bytes.empty());
        const decoded d = decode(bytes, c.format);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.channels, 1);
        // Compared in seconds at the decoded rate, since Opus comes back at 24000 Hz. Its 0.03 s
        // allow 720 samples either way. The 1e-9 only absorbs rounding where the tolerance is 0.
        EXPECT_NEAR(double(d.samples.size()) / d.rate, 1.0, c.tolerance + 1e-9);
        // Lossy codecs change the samples and can shift them, so for those only the loudness is
        // compared, within 15 percent.
        if (c.exact)
            EXPECT_EQ(d.samples, samples);
        else
            EXPECT_NEAR(rms(d.samples), rms(samples), 0.15 * rms(samples));
    }
}

// An independent reader: sox takes the files (it has no Opus handler here).
TEST(AudioOut, SoxReadsTheFiles) {
    if (!test_util::have_program("sox"))
        GTEST_SKIP() << "sox is not installed";
    TempDir dir;
    const std::vector<int16_t> samples = tone(kRate / 2);
    struct {
        const char *name;
        audio_format format;
        bool streamed; // written into a pipe, with the sizes unknown
    } cases[] = {
        {"a.wav", audio_format::wav, false},
        {"b.flac", audio_format::flac, false},
        {"c.mp3", audio_format::mp3, false},
        {"d.wav", audio_format::wav, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        std::string bytes;
        // Through a sink the header can't be corrected afterwards, so sox gets a WAV whose sizes
        // are placeholders and has to read up to the end of the file.
        if (c.streamed) {
            bytes = encode(c.format, samples, kRate);
            test_util::write_file(path, bytes);
        } else {
            std::string error;
            auto enc = audio_encoder_to_file(path, c.format, kRate, 0, &error);
            ASSERT_TRUE(enc) << error;
            ASSERT_TRUE(enc->write(samples.data(), samples.size())) << enc->error();
            // The file gets its content under this name only here, so sox must not run earlier.
            ASSERT_TRUE(enc->finish()) << enc->error();
        }
        int status = 0;
        const std::string out =
            test_util::run_output("sox -V1 '" + path + "' -t s16 -r 22050 -c 1 - 2>&1 | wc -c", &status);
        ASSERT_EQ(status, 0);
        // 11025 samples make 22050 bytes, or 0.5 s. Messages from sox go into the same count, and
        // even one extra byte is about 2e-5 s, well over the tolerance of the lossless files.
        const double seconds = std::stod(out) / 2 / kRate;
        EXPECT_NEAR(seconds, 0.5, c.format == audio_format::mp3 ? 0.12 : 1e-6) << out;
    }
}

TEST(AudioOut, ResamplingScalesTheLength) {
    const std::vector<int16_t> samples = tone(kRate);
    for (int out_rate : {8000, 16000, 24000, 44100, 48000}) {
        SCOPED_TRACE(out_rate);
        std::string error;
        const std::string bytes = encode(audio_format::raw, samples, kRate, out_rate, &error);
        ASSERT_FALSE(bytes.empty()) << error;
        const double expected = double(samples.size()) * out_rate / kRate;
        EXPECT_NEAR(double(bytes.size() / 2), expected, 2.0);
        // The tone survives: same loudness.
        std::vector<int16_t> out(bytes.size() / 2);
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
        EXPECT_NEAR(rms(out), rms(samples), 0.03 * rms(samples));
        // No random dither: the same samples resample to the same bytes every time, and
        // whatever pieces they come in (the service hands a first block over at once).
        EXPECT_EQ(encode(audio_format::raw, samples, kRate, out_rate), bytes);
        std::string whole;
        auto enc = audio_encoder_to_sink(audio_format::raw, kRate, out_rate, [&](const void *d, size_t n) {
            whole.append(static_cast<const char *>(d), n);
            return true;
        }, nullptr);
        ASSERT_TRUE(enc);
        ASSERT_TRUE(enc->write(samples.data(), samples.size()));
        ASSERT_TRUE(enc->finish());
        EXPECT_EQ(whole, bytes);
    }
    // A WAV says the rate it was resampled to; seconds() counts output samples.
    std::string bytes;
    auto enc = audio_encoder_to_sink(audio_format::wav, kRate, 16000, [&](const void *d, size_t n) {
        bytes.append(static_cast<const char *>(d), n);
        return true;
    }, nullptr);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write(samples.data(), samples.size()));
    ASSERT_TRUE(enc->finish());
    EXPECT_EQ(le32(bytes, 24), 16000u);
    EXPECT_NEAR(enc->seconds(), 1.0, 1e-3);
}

TEST(AudioOut, RefusesRatesACodecCannotTake) {
    // An output rate of 0 leaves the choice to the encoder, which is how Opus gets its 24000 Hz
    // elsewhere. A rate asked for by number is taken or refused, never quietly replaced by
    // another.
    struct {
        audio_format format;
        int in_rate, out_rate;
        const char *message; // part of the error
    } cases[] = {
        {audio_format::ogg_opus, kRate, 22050, "Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not 22050"},
        {audio_format::mp3, kRate, 96000, "MP3 takes"},
        {audio_format::wav, 0, 0, "invalid input sample rate 0"},
        {audio_format::wav, kRate, -1, "invalid output sample rate -1"},
        {audio_format::raw, kRate, 100000000, "invalid output sample rate 100000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string error;
        auto enc = audio_encoder_to_sink(c.format, c.in_rate, c.out_rate,
                                         [](const void *, size_t) { return true; }, &error);
        EXPECT_FALSE(enc);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// A receiver that leaves stops the encoder: no more bytes are offered and write fails.
TEST(AudioOut, ASinkThatSaysStopStopsIt) {
    const std::vector<int16_t> samples = tone(kRate * 3);
    for (audio_format format : {audio_format::wav, audio_format::raw, audio_format::flac,
                                audio_format::ogg_opus, audio_format::mp3}) {
        SCOPED_TRACE(audio_format_name(format));
        int calls = 0, calls_after_stop = 0;
        bool stopped = false;
        auto enc = audio_encoder_to_sink(format, kRate, 0, [&](const void *, size_t) {
            ++calls;
            if (stopped)
                ++calls_after_stop;
            // The second call is the one refused, so each format has to deliver some bytes first
            // and then meet the stop in the middle of its stream.
            if (calls == 2)
                stopped = true;
            return !stopped;
        }, nullptr);
        ASSERT_TRUE(enc);
        bool ok = true;
        for (size_t at = 0; at < samples.size() && ok; at += kRate / 4)
            ok = enc->write(samples.data() + at, kRate / 4);
        // A codec that buffers may not reach its second sink call until the stream is closed, so
        // the stop is allowed to surface here as well.
        if (ok)
            ok = enc->finish();
        EXPECT_FALSE(ok);
        EXPECT_NE(enc->error().find("stopped"), std::string::npos) << enc->error();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(calls_after_stop, 0);
        // The stop is final: later calls fail too, and the encoder doesn't start again.
        EXPECT_FALSE(enc->write(samples.data(), 10));
        EXPECT_FALSE(enc->finish());
    }
}

// Streamed, the WAV sizes are the largest; into a file they are exact, and the file
// appears only when finish() succeeds.
TEST(AudioOut, AFileIsReplacedOnlyWhenFinished) {
    TempDir dir;
    const std::string path = dir.file("out.wav");
    test_util::write_file(path, "old");
    // A mode that a newly made file is unlikely to get by default, so finding it again later shows
    // that it was carried over.
    chmod(path.c_str(), 0640);
    const std::vector<int16_t> samples = tone(1000);

    auto names = [&] { return test_util::dir_names(dir.path()); };
    {
        // The inner scope destroys the encoder without finish(). That has to remove the unfinished
        // stream and leave the old file alone.
        std::string error;
        auto enc = audio_encoder_to_file(path, audio_format::wav, kRate, 0, &error);
        ASSERT_TRUE(enc) << error;
        ASSERT_TRUE(enc->write(samples.data(), samples.size()));
        EXPECT_EQ(read_file(path), "old");
        EXPECT_EQ(names().size(), 2u); // the target and the stream being written
    } // dropped unfinished
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});

    std::string error;
    auto enc = audio_encoder_to_file(path, audio_format::wav, kRate, 0, &error);
    ASSERT_TRUE(enc) << error;
    ASSERT_TRUE(enc->write(samples.data(), samples.size()));
    ASSERT_TRUE(enc->finish()) << enc->error();
    const std::string bytes = read_file(path);
    // 1000 samples make a file of 2044 bytes, with 2036 in the RIFF size and 2000 in the data
    // size.
    ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
    EXPECT_EQ(le32(bytes, 4), 36 + 2 * samples.size());
    EXPECT_EQ(le32(bytes, 40), 2 * samples.size());
    EXPECT_TRUE(test_util::complete_wav(path));
    EXPECT_EQ(std::memcmp(bytes.data() + 44, samples.data(), 2 * samples.size()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the replaced file's permissions
    EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});

    const std::string streamed = encode(audio_format::wav, samples, kRate);
    // A sink only takes bytes in order, so the header is gone before the length is known and both
    // sizes hold the largest value. The samples after byte 44 are the same either way.
    EXPECT_EQ(le32(streamed, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(streamed, 40), 0xFFFFFFFFu);
    EXPECT_EQ(streamed.substr(44), bytes.substr(44));

    // A directory that cannot take the file is named in the error.
    auto bad = audio_encoder_to_file(dir.file("missing/out.wav"), audio_format::wav, kRate, 0, &error);
    EXPECT_FALSE(bad);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

// A FIFO is written straight, the bytes arriving as they are made.
TEST(AudioOut, APipeIsStreamed) {
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO blocks until the other end is opened too, so the reader needs its own thread
    // and has to be started before the encoder opens the path.
    std::thread reader([&] { got = read_file(path); });
    const std::vector<int16_t> samples = tone(5000);
    std::string error;
    auto enc = audio_encoder_to_file(path, audio_format::flac, kRate, 0, &error);
    ASSERT_TRUE(enc) << error;
    ASSERT_TRUE(enc->write(samples.data(), samples.size()));
    ASSERT_TRUE(enc->finish()) << enc->error();
    // read_file ends only once the writing side is closed. Destroying the encoder before the join
    // makes sure of that; otherwise the join could wait for ever.
    enc.reset();
    reader.join();
    // got is filled by the reader thread and may be used only after the join.
    const decoded d = decode(got, audio_format::flac);
    EXPECT_EQ(d.samples, samples);
}
