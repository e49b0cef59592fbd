// Audio decoding and writing: round trips through every common container, the six WAV
// encodings (file and memory), FLAC/MP3 conversion, and broken inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>

#include "core/errors.h"
#include "audio/audio_decode.h"
#include "audio/audio_write.h"
#include "audio/pending_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::audio;

namespace {

fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::path(SONARIS_TEST_TMP) / ("audio_io_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Two different tones (440 Hz left, 660 Hz right) at amplitude `amp`, channel-major.
DecodedAudio tones(double seconds, int rate, int channels = 2, float amp = 0.5f) {
    DecodedAudio a;
    a.sample_rate = rate;
    a.channels = channels;
    a.frames = std::llround(seconds * rate);
    a.samples.resize(std::size_t(a.channels * a.frames));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < a.frames; ++i)
            a.channel(c)[i] = amp * float(std::sin(2 * std::numbers::pi * (440.0 + 220.0 * c) * i / rate));
    return a;
}

std::vector<float> interleave(const DecodedAudio& a) {
    std::vector<float> out(a.samples.size());
    for (int c = 0; c < a.channels; ++c)
        for (std::int64_t i = 0; i < a.frames; ++i) out[std::size_t(i * a.channels + c)] = a.channel(c)[i];
    return out;
}

// Normalised cross-correlation of x against reference y over y's middle half, at the best
// lag within ±max_lag (lossy codecs may shift by a few samples).
double best_correlation(const float* x, std::int64_t nx, const float* y, std::int64_t ny, int max_lag = 64) {
    const std::int64_t a = ny / 4, b = 3 * ny / 4;
    double best = -1;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::int64_t i = a; i < b; ++i) {
            const std::int64_t j = i + lag;
            if (j < 0 || j >= nx) continue;
            xy += double(x[j]) * y[i];
            xx += double(x[j]) * x[j];
            yy += double(y[i]) * y[i];
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

bool has_temp_files(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".part") return true;
    return false;
}

}  // namespace

// Every common input container made with the FFmpeg libraries decodes to two channels at
// 44,100 Hz, with the right length and the left and right signals in their places.
TEST(AudioDecode, CommonFormatsRoundTrip) {
    struct Case {
        const char* file;
        const char* muxer;
        const char* encoder;
        int rate;
        // Containers without end trimming (Vorbis in Matroska, WMA) keep the codec's last
        // block; FFmpeg's Vorbis encoder drops part of its first block.
        double length_tolerance_s;
    };
    const Case cases[] = {
        {"a.flac", "flac", "flac", 44100, 0.0},
        {"a.mp3", "mp3", "libmp3lame", 44100, 0.0},
        {"a.ogg", "ogg", "libvorbis", 44100, 0.005},
        {"a.opus", "opus", "libopus", 48000, 0.0},
        {"a.m4a", "ipod", "aac", 44100, 0.0},
        {"a.aiff", "aiff", "pcm_s16be", 48000, 0.0},
        {"a.wma", "asf", "wmav2", 44100, 0.05},
        {"a.mkv", "matroska", "libvorbis", 44100, 0.02},
        {"a.webm", "webm", "libopus", 48000, 0.0},
        {"a.mp4", "mp4", "aac", 48000, 0.0},
        {"a.mov", "mov", "alac", 44100, 0.0},
    };
    const fs::path dir = fresh_dir("formats");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const DecodedAudio src = tones(1.0, c.rate);
        encode_audio_file(dir / c.file, src, c.muxer, c.encoder, 192000);
        const DecodedAudio got = decode_audio(dir / c.file);
        ASSERT_EQ(got.channels, 2);
        EXPECT_EQ(got.sample_rate, 44100);
        EXPECT_NEAR(got.seconds(), 1.0, c.length_tolerance_s + 1.0 / 44100);
        const DecodedAudio ref = tones(1.0, 44100);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_GT(best_correlation(got.channel(ch), got.frames, ref.channel(ch), ref.frames), 0.98)
                << "channel " << ch;
            EXPECT_LT(best_correlation(got.channel(ch), got.frames, ref.channel(1 - ch), ref.frames, 0), 0.2);
        }
        const auto header = header_duration_seconds(dir / c.file);
        ASSERT_TRUE(header.has_value());
        EXPECT_NEAR(*header, 1.0, 0.06);
    }
}

TEST(AudioDecode, OptionsChannelsLimitOffsetAndRate) {
    const fs::path dir = fresh_dir("options");
    // A 48 kHz mono ramp-free tone: decoded at 44.1 kHz by default.
    DecodedAudio mono = tones(2.0, 48000, 1, 0.8f);
    const auto inter = interleave(mono);
    write_wav(dir / "mono.wav", {inter.data(), mono.frames, 1}, 48000, "FLOAT");

    DecodedAudio kept = decode_audio(dir / "mono.wav");
    EXPECT_EQ(kept.channels, 1);
    EXPECT_EQ(kept.frames, 88200);

    DecodeOptions stereo;
    stereo.channels = 2;
    DecodedAudio two = decode_audio(dir / "mono.wav", stereo);
    ASSERT_EQ(two.channels, 2);
    // Full level and identical: no −3 dB pan law.
    EXPECT_TRUE(std::equal(two.channel(0), two.channel(0) + two.frames, two.channel(1)));
    EXPECT_TRUE(std::equal(kept.channel(0), kept.channel(0) + kept.frames, two.channel(0)));
    float peak = 0;
    for (std::int64_t i = 0; i < two.frames; ++i) peak = std::max(peak, std::abs(two.channel(0)[i]));
    EXPECT_NEAR(peak, 0.8f, 0.01f);

    DecodeOptions native;
    native.sample_rate = 0;
    native.offset_seconds = 0.5;
    native.max_seconds = 1.0;
    DecodedAudio cut = decode_audio(dir / "mono.wav", native);
    EXPECT_EQ(cut.sample_rate, 48000);
    ASSERT_EQ(cut.frames, 48000);
    EXPECT_FLOAT_EQ(cut.channel(0)[0], mono.channel(0)[24000]);
    EXPECT_FLOAT_EQ(cut.channel(0)[47999], mono.channel(0)[71999]);

    // Stereo → mono is the mean of the channels.
    DecodedAudio st = tones(0.1, 44100);
    const auto st_i = interleave(st);
    write_wav(dir / "st.wav", {st_i.data(), st.frames, 2}, 44100, "FLOAT");
    DecodeOptions down;
    down.channels = 1;
    DecodedAudio m = decode_audio(dir / "st.wav", down);
    ASSERT_EQ(m.channels, 1);
    EXPECT_FLOAT_EQ(m.channel(0)[100], 0.5f * (st.channel(0)[100] + st.channel(1)[100]));

    // Six channels mix down to two on request and are kept otherwise.
    DecodedAudio six = tones(0.2, 44100, 6, 0.1f);
    const auto six_i = interleave(six);
    write_wav(dir / "six.wav", {six_i.data(), six.frames, 6}, 44100, "PCM_16");
    EXPECT_EQ(decode_audio(dir / "six.wav").channels, 6);
    EXPECT_EQ(decode_audio(dir / "six.wav", stereo).channels, 2);
}

// The six encodings, to a file and to memory: values survive within the encoding's
// quantisation; PCM clips at full scale, float encodings keep values above 1.
TEST(AudioWrite, SixWavEncodingsFileAndMemory) {
    const fs::path dir = fresh_dir("wav");
    const std::int64_t frames = 1000;
    std::vector<float> data(std::size_t(frames * 2));
    for (std::int64_t i = 0; i < frames; ++i) {
        data[std::size_t(2 * i)] = -1.2f + 2.4f * float(i) / float(frames - 1);  // ramp beyond ±1
        data[std::size_t(2 * i + 1)] = 0.25f * float(std::sin(0.01 * double(i)));
    }
    struct Case {
        const char* subtype;
        double tolerance;
        int bits;
    };
    const Case cases[] = {{"PCM_U8", 1.0 / 64, 8},   {"PCM_16", 1.0 / 16384, 16}, {"PCM_24", 1e-6, 24},
                          {"PCM_32", 1e-7, 32},      {"FLOAT", 0.0, 32},          {"DOUBLE", 0.0, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtype);
        const fs::path file = dir / (std::string(c.subtype) + ".wav");
        write_wav(file, {data.data(), frames, 2}, 44100, c.subtype);
        const std::string bytes = read_all(file);
        ASSERT_EQ(bytes.substr(0, 4), "RIFF");
        ASSERT_EQ(bytes.substr(8, 4), "WAVE");

        DecodeOptions keep;
        keep.sample_rate = 0;
        const DecodedAudio got = decode_audio(file, keep);
        ASSERT_EQ(got.frames, frames);
        ASSERT_EQ(got.channels, 2);
        EXPECT_EQ(got.source_bits, c.bits);
        const bool is_float = std::string(c.subtype) == "FLOAT" || std::string(c.subtype) == "DOUBLE";
        for (std::int64_t i = 0; i < frames; i += 7) {
            float want = data[std::size_t(2 * i)];
            if (!is_float) want = std::clamp(want, -1.0f, 1.0f);
            ASSERT_NEAR(got.channel(0)[i], want, c.tolerance + 1e-7) << "sample " << i;
            ASSERT_NEAR(got.channel(1)[i], data[std::size_t(2 * i + 1)], c.tolerance + 1e-7);
        }

        const auto mem = write_wav_to_memory({data.data(), frames, 2}, 44100, c.subtype);
        EXPECT_EQ(std::string(mem.begin(), mem.end()), bytes);  // the same stream as the file
        const DecodedAudio from_mem = decode_audio_memory(mem, keep);
        EXPECT_EQ(from_mem.samples, got.samples);
    }
    EXPECT_FALSE(has_temp_files(dir));
    EXPECT_THROW(write_wav(dir / "x.wav", {data.data(), frames, 2}, 44100, "PCM_12"), InvalidInputError);
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

// Two runs of the same job must give the same files: no writer may put the time of writing
// into a file (libsndfile stamps the PEAK chunk it adds to float files with it, in seconds).
// The same samples, written again in a later second, whole, block by block and to memory.
TEST(AudioWrite, SameSamplesGiveTheSameBytesInAnyLaterSecond) {
    const fs::path dir = fresh_dir("same_bytes");
    const std::int64_t frames = 300;
    std::vector<float> left(frames), right(frames), inter(std::size_t(2 * frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        left[std::size_t(i)] = 1.5f * float(std::sin(0.05 * double(i)));  // beyond full scale
        right[std::size_t(i)] = 0.25f * float(i) / float(frames);
        inter[std::size_t(2 * i)] = left[std::size_t(i)];
        inter[std::size_t(2 * i + 1)] = right[std::size_t(i)];
    }
    auto write_all = [&](const std::string& tag) {
        std::map<std::string, std::string> out;
        for (const std::string subtype : {"FLOAT", "DOUBLE", "PCM_24"}) {
            const fs::path whole = dir / (tag + subtype + "_whole.wav");
            write_wav(whole, {inter.data(), frames, 2}, 44100, subtype);
            out[subtype + " whole"] = read_all(whole);
            const fs::path blocks = dir / (tag + subtype + "_blocks.wav");
            WavBlockWriter w(blocks, 2, 44100, subtype, frames);
            for (std::int64_t at = 0; at < frames; at += 128) {
                const float* rows[] = {left.data() + at, right.data() + at};
                w.write(rows, std::min<std::int64_t>(128, frames - at));
            }
            w.close();
            out[subtype + " blocks"] = read_all(blocks);
            const auto mem = write_wav_to_memory({inter.data(), frames, 2}, 44100, subtype);
            out[subtype + " memory"] = std::string(mem.begin(), mem.end());
        }
        return out;
    };
    const auto first = write_all("a_");
    const std::time_t then = std::time(nullptr);
    while (std::time(nullptr) == then) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto again = write_all("b_");
    // The offset of the first differing byte, -1 when the streams are equal.
    auto first_difference = [](const std::string& a, const std::string& b) -> std::ptrdiff_t {
        if (a == b) return -1;
        const std::size_t n = std::min(a.size(), b.size());
        return std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin()).first - a.begin();
    };
    ASSERT_EQ(first.size(), 9u);
    for (const auto& [what, bytes] : first) {
        EXPECT_EQ(first_difference(again.at(what), bytes), -1) << what;
        EXPECT_EQ(first_difference(bytes, first.at(what.substr(0, what.find(' ')) + " whole")), -1)
            << what << " is not the stream write_wav writes";
    }
}

TEST(AudioWrite, SaveFormatConvertsAndRemovesWav) {
    const fs::path dir = fresh_dir("save_format");
    const DecodedAudio src = tones(1.0, 44100);
    const auto inter = interleave(src);
    DecodeOptions keep;
    keep.sample_rate = 0;

    write_wav(dir / "1_song_(Vocals).wav", {inter.data(), src.frames, 2}, 44100, "PCM_16");
    EXPECT_EQ(save_format(dir / "1_song_(Vocals).wav", "WAV", "320k"), dir / "1_song_(Vocals).wav");
    EXPECT_TRUE(fs::exists(dir / "1_song_(Vocals).wav"));
    const DecodedAudio wav = decode_audio(dir / "1_song_(Vocals).wav", keep);

    EXPECT_EQ(save_format(dir / "1_song_(Vocals).wav", "FLAC", "320k"), dir / "1_song_(Vocals).flac");
    EXPECT_FALSE(fs::exists(dir / "1_song_(Vocals).wav"));
    const DecodedAudio flac = decode_audio(dir / "1_song_(Vocals).flac", keep);
    EXPECT_EQ(flac.samples, wav.samples);  // lossless for 16-bit input

    for (const char* rate : {"96k", "320k"}) {
        SCOPED_TRACE(rate);
        write_wav(dir / "1_song_(Drums).wav", {inter.data(), src.frames, 2}, 44100, "FLOAT");
        EXPECT_EQ(save_format(dir / "1_song_(Drums).wav", "MP3", rate), dir / "1_song_(Drums).mp3");
        EXPECT_FALSE(fs::exists(dir / "1_song_(Drums).wav"));
        const double kbps = double(fs::file_size(dir / "1_song_(Drums).mp3")) * 8 / 1000;
        EXPECT_NEAR(kbps, std::stod(rate), std::stod(rate) * 0.25);  // one second of audio
        const DecodedAudio mp3 = decode_audio(dir / "1_song_(Drums).mp3");
        EXPECT_EQ(mp3.frames, src.frames);  // gapless: encoder delay and padding removed
        EXPECT_GT(best_correlation(mp3.channel(1), mp3.frames, src.channel(1), src.frames), 0.99);
    }
    // The retry encoder (FFmpeg's other MP3 encoder) makes a playable file too.
    encode_audio_file(dir / "retry.mp3", src, Encoder::Mp3Default, 128000);
    const DecodedAudio retry = decode_audio(dir / "retry.mp3");
    ASSERT_EQ(retry.channels, 2);
    EXPECT_GT(best_correlation(retry.channel(0), retry.frames, src.channel(0), src.frames, 2400), 0.95);

    EXPECT_FALSE(has_temp_files(dir));
    EXPECT_EQ(parse_bit_rate("224k"), 224000);
    EXPECT_EQ(parse_bit_rate("k"), 0);
    EXPECT_EQ(parse_bit_rate("abc"), 0);
}

TEST(AudioWrite, FailuresLeaveNoPartialFiles) {
    const fs::path dir = fresh_dir("fail");
    std::vector<float> data(200, 0.1f);
    try {
        write_wav(dir / "missing_folder" / "a.wav", {data.data(), 100, 2}, 44100, "PCM_16");
        FAIL() << "expected AudioWriteError";
    } catch (const AudioWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("missing_folder"), std::string::npos);
    }
    // A folder in the way of the target: the old content stays, no temporary file remains.
    fs::create_directories(dir / "busy.wav");
    EXPECT_THROW(write_wav(dir / "busy.wav", {data.data(), 100, 2}, 44100, "PCM_16"), AudioWriteError);
    EXPECT_TRUE(fs::is_directory(dir / "busy.wav"));
    // An existing file is replaced only by a complete new one.
    write_wav(dir / "b.wav", {data.data(), 100, 2}, 44100, "PCM_16");
    write_wav(dir / "b.wav", {data.data(), 50, 2}, 44100, "PCM_16");
    EXPECT_EQ(decode_audio(dir / "b.wav").frames, 50);
    EXPECT_FALSE(has_temp_files(dir));
}

// Broken inputs give the right error kind, naming the file, and never crash.
TEST(AudioDecode, BrokenFilesGiveClearErrors) {
    const fs::path dir = fresh_dir("broken");
    const DecodedAudio src = tones(2.0, 44100);
    encode_audio_file(dir / "good.mp3", src, Encoder::Mp3Lame, 128000);
    const std::string mp3 = read_all(dir / "good.mp3");

    std::mt19937 rng(7);
    std::string noise(20000, '\0');
    for (auto& ch : noise) ch = char(rng() & 0xff);

    write_bytes(dir / "empty.wav", "");
    write_bytes(dir / "noise.wav", noise);
    write_bytes(dir / "head_only.mp3", mp3.substr(0, 300));
    write_bytes(dir / "riff_only.wav", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
    fs::create_directories(dir / "folder.wav");
    // Playlists and concatenation lists must not make the decoder open other files.
    const std::string good = (dir / "good.mp3").string();
    write_bytes(dir / "playlist.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + good +
                                          "\n#EXT-X-ENDLIST\n");
    write_bytes(dir / "list.wav", "ffconcat version 1.0\nfile '" + good + "'\n");

    // A header claiming 1 Hz would resample 1,000 samples into 44 million.
    std::vector<float> few(1000, 0.1f);
    write_wav(dir / "rate_1hz.wav", {few.data(), 1000, 1}, 1, "PCM_16");

    for (const char* name : {"empty.wav", "noise.wav", "head_only.mp3", "riff_only.wav", "folder.wav",
                             "playlist.mp3", "list.wav", "rate_1hz.wav"}) {
        SCOPED_TRACE(name);
        try {
            decode_audio(dir / name);
            FAIL() << "expected AudioDecodeError";
        } catch (const AudioDecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(decode_audio(dir / "absent.mp3"), FileMissingError);
    EXPECT_THROW(header_duration_seconds(dir / "absent.mp3"), FileMissingError);
    EXPECT_THROW(decode_audio_memory(std::span<const std::uint8_t>()), AudioDecodeError);

    // Names with a colon are plain file names, not protocol addresses.
    fs::copy_file(dir / "good.mp3", dir / "http:x.mp3");
    EXPECT_EQ(decode_audio(dir / "http:x.mp3").channels, 2);

    // A file cut in the middle decodes the part that is there, like any player.
    write_bytes(dir / "half.mp3", mp3.substr(0, mp3.size() / 2));
    const DecodedAudio half = decode_audio(dir / "half.mp3");
    EXPECT_GT(half.seconds(), 0.7);
    EXPECT_LT(half.seconds(), 1.3);
}

// One NaN or infinity in a float file must not spread: it becomes 0 before the resampler
// (which would smear it over hundreds of samples) and is counted.
TEST(AudioDecode, NonFiniteSamplesBecomeZeroAndAreCounted) {
    const fs::path dir = fresh_dir("non_finite");
    for (const char* encoding : {"FLOAT", "DOUBLE"})
        for (int rate : {44100, 48000}) {
            SCOPED_TRACE(std::string(encoding) + " at " + std::to_string(rate));
            const DecodedAudio src = tones(0.5, rate, 2, 0.5f);
            auto inter = interleave(src);
            inter[2 * 1000] = std::numeric_limits<float>::quiet_NaN();
            inter[2 * 5000 + 1] = std::numeric_limits<float>::infinity();
            inter[2 * 9000] = -std::numeric_limits<float>::infinity();
            write_wav(dir / "bad.wav", {inter.data(), src.frames, 2}, rate, encoding);

            const DecodedAudio got = decode_audio(dir / "bad.wav");
            EXPECT_EQ(got.non_finite_samples, 3);
            EXPECT_TRUE(std::all_of(got.samples.begin(), got.samples.end(), [](float x) { return std::isfinite(x); }));
            // the rest of the signal is untouched: beside the cleaned sample it is the tone
            const std::int64_t at = std::llround(1000.0 * 44100 / rate);
            EXPECT_NEAR(got.channel(0)[at + 40], 0.5f * std::sin(2 * std::numbers::pi * 440.0 * (at + 40) / 44100),
                        0.02);
        }
    const DecodedAudio clean = tones(0.2, 44100);
    const auto ci = interleave(clean);
    write_wav(dir / "clean.wav", {ci.data(), clean.frames, 2}, 44100, "FLOAT");
    EXPECT_EQ(decode_audio(dir / "clean.wav").non_finite_samples, 0);
}

// A process killed while writing leaves its hidden part; later runs remove the parts of
// processes that are gone, and nothing else.
TEST(PendingFiles, StalePartsOfEndedProcessesAreRemoved) {
    const fs::path dir = fresh_dir("stale_parts");
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child), self = std::to_string(getpid());
    // this computer's mark, as its own part names carry it; a folder shared with other
    // computers holds parts whose pids mean nothing here
    const std::string own = part_file_path(dir / "x.wav").filename().string();
    ASSERT_GE(own.size(), 15u);
    const std::string here = own.substr(own.size() - 13, 8);
    ASSERT_EQ(own.substr(own.size() - 15, 2), ".h") << own;
    const std::string elsewhere = here == "00000000" ? "ffffffff" : "00000000";
    struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".1_song_(Vocals).wav." + dead + "-0.part", true},
        {"..1_song_(Vocals).wav." + dead + "-3.part." + dead + "-4.part", true},  // a part of a part
        {".1_song_(Vocals).flac." + dead + "-12.part", true},
        {".1_song_(Vocals).wav." + dead + "-5.h" + here + ".part", true},
        {".1_song_(Vocals).wav." + dead + "-6.h" + elsewhere + ".part", false},  // another computer's
        {".1_song_(Vocals).wav." + dead + "-7.hxyz.part", false},
        {".1_song_(Vocals).wav.1-0.part", false},  // init is alive
        {".1_song_(Vocals).wav." + self + "-0.part", false},
        {"1_song_(Vocals).wav." + dead + "-0.part", false},  // not hidden: not ours
        {".notes." + dead + ".part", false},
        {".a.b" + dead + "-x.part", false},
        {".." + dead + "-0.part", false},  // no target name
        {"1_song_(Vocals).wav", false},
    };
    for (const auto& c : cases) write_bytes(dir / c.name, "x");
    fs::create_directories(dir / (".folder." + dead + "-0.part"));
    const auto removed = remove_stale_parts(dir);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_TRUE(fs::is_directory(dir / (".folder." + dead + "-0.part")));
    EXPECT_TRUE(remove_stale_parts(dir / "no_such_folder").empty());
}

#include "audio/audio_stream.h"

TEST(AudioStream, BlocksAreTheWholeDecodeSampleForSample) {
    // The block decoder must hand out exactly the frames decode_audio returns (two
    // channels, 44.1 kHz) whatever the block sizes asked: resampled, mono doubled, six
    // channels mixed down, AAC trimmed to its stream's length, NaN cleaned and counted.
    const fs::path dir = fresh_dir("stream");
    struct Case {
        const char* file;
        int rate, channels;
        const char* muxer;  // nullptr: float WAV
        const char* encoder;
    };
    const Case cases[] = {
        {"float_nan.wav", 44100, 2, nullptr, nullptr},
        {"mono48k.flac", 48000, 1, "flac", "flac"},
        {"a.m4a", 44100, 2, "ipod", "aac"},
        {"a.mp3", 44100, 2, "mp3", "libmp3lame"},
        {"six.wav", 22050, 6, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DecodedAudio src = tones(2.3, c.rate, c.channels);
        if (!c.muxer) {
            src.channel(0)[100] = std::numeric_limits<float>::quiet_NaN();
            src.channel(c.channels - 1)[5000] = std::numeric_limits<float>::infinity();
            const std::vector<float> inter = interleave(src);
            write_wav(dir / c.file, InterleavedView{inter.data(), src.frames, src.channels}, c.rate, "FLOAT");
        } else {
            encode_audio_file(dir / c.file, src, c.muxer, c.encoder, 192000);
        }
        DecodeOptions two;
        two.channels = 2;
        const DecodedAudio whole = decode_audio(dir / c.file, two);

        AudioStream s(dir / c.file, 44100, 2);
        ASSERT_EQ(s.channels(), 2);
        EXPECT_EQ(s.sample_rate(), 44100);
        std::vector<float> l(40000), r(40000);
        std::int64_t pos = 0;
        bool same = true;
        for (std::int64_t ask = 1;; ask = ask * 7 % 39989 + 1) {  // irregular block sizes
            float* rows[2] = {l.data(), r.data()};
            const std::int64_t n = s.read(rows, ask);
            if (n == 0) break;
            ASSERT_LE(n, ask);
            ASSERT_LE(pos + n, whole.frames);
            same = same && std::equal(l.begin(), l.begin() + n, whole.channel(0) + pos) &&
                   std::equal(r.begin(), r.begin() + n, whole.channel(1) + pos);
            pos += n;
        }
        EXPECT_EQ(pos, whole.frames);
        EXPECT_TRUE(same);
        EXPECT_EQ(s.non_finite_samples(), whole.non_finite_samples);
        const StreamScan scan = scan_audio(dir / c.file);
        EXPECT_EQ(scan.frames, whole.frames);
        EXPECT_EQ(scan.non_finite_samples, whole.non_finite_samples);
        EXPECT_FALSE(scan.silent);
    }
    // 24 frames at 48 kHz resample to no frame at all (found by the decoder fuzz target):
    // an error naming the file, from both decoders, instead of an empty success.
    {
        const DecodedAudio tiny = tones(0.0005, 48000, 1);
        ASSERT_EQ(tiny.frames, 24);
        write_wav(dir / "tiny.wav", InterleavedView{tiny.samples.data(), tiny.frames, 1}, 48000, "FLOAT");
        EXPECT_THROW(decode_audio(dir / "tiny.wav"), AudioDecodeError);
        EXPECT_THROW(AudioStream(dir / "tiny.wav").channels(), AudioDecodeError);
        DecodeOptions own_rate;
        own_rate.sample_rate = 0;
        EXPECT_EQ(decode_audio(dir / "tiny.wav", own_rate).frames, 24);
    }
    // A damaged M4A whose header gives the stream a duration of no frame at all (found by
    // the decoder fuzz target): both decoders read the AAC frames it holds, alike.
    {
        const fs::path damaged = fs::path(SONARIS_FIXTURES) / "audio" / "zero_duration_header.m4a";
        DecodeOptions two;
        two.channels = 2;
        const DecodedAudio whole = decode_audio(damaged, two);
        ASSERT_GT(whole.frames, 0);
        AudioStream s(damaged, 44100, 2);
        std::vector<float> l(std::size_t(whole.frames) + 10), r(l.size());
        float* rows[2] = {l.data(), r.data()};
        std::int64_t pos = 0;
        for (std::int64_t n; (n = s.read(rows, 1000)) > 0;) {
            ASSERT_LE(pos + n, whole.frames);
            rows[0] += n;
            rows[1] += n;
            pos += n;
        }
        ASSERT_EQ(pos, whole.frames);
        EXPECT_TRUE(std::equal(l.begin(), l.begin() + pos, whole.channel(0)));
        EXPECT_TRUE(std::equal(r.begin(), r.begin() + pos, whole.channel(1)));
        EXPECT_EQ(scan_audio(damaged).frames, whole.frames);
    }
    EXPECT_THROW(AudioStream(dir / "absent.wav"), FileMissingError);
    std::ofstream(dir / "junk.wav") << "not audio at all";
    EXPECT_THROW(
        {
            AudioStream s(dir / "junk.wav");
            s.channels();
        },
        AudioDecodeError);
}
