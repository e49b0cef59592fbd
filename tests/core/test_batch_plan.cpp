/*
 * Unit tests of the batch planning helpers: which suffixes count as media, how files and folders
 * named on the command line expand into one ordered list, the WAV subtype chosen per output
 * format, the free-space verdicts, the progress value and its texts, output names and folders, and
 * the elapsed-time text. Each test calls the helpers directly. The two tests that create files
 * remove their folder under SONARIS_TEST_TMP first, so earlier runs leave nothing behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/batch_plan.h"
#include "core/errors.h"

namespace fs = std::filesystem;
using namespace snx;

// Matching ignores letter case, and "aMP3" is accepted without a dot, while a bare "wav" and
// "a.wav.bak", whose last suffix is not a media one, are refused.
TEST(BatchPlan, AcceptedSuffixesInAnyLetterCase) {
    struct {
        const char* path;
        bool ok;
    } cases[] = {{"a.wav", true},  {"a.WAV", true},  {"a.Wav", true},      {"Mixed.Wav", true}, {"a.flac", true},
                 {"a.Flac", true}, {"a.mp3", true},  {"aMP3", true},       {"a.opus", true},    {"a.txt", false},
                 {"a.wav.bak", false}, {"a.mkv", true}, {"a.webm", true}, {"a.Mp4", true},    {"wav", false}};
    for (const auto& c : cases) EXPECT_EQ(has_accepted_suffix(c.path), c.ok) << c.path;
}

TEST(BatchPlan, InputExpansionDepthFirstOwnFilesFirstInNaturalOrder) {
    const fs::path root = fs::path(SONARIS_TEST_TMP) / "inputs";
    fs::remove_all(root);
    fs::create_directories(root / "album/disc1");
    fs::create_directories(root / "album/disc10");
    fs::create_directories(root / "album/disc2");
    for (const char* f : {"album/disc1/t1.flac", "album/disc2/t.wav", "album/disc10/t.wav", "album/a.mp3",
                          "album/notes.txt", "album/track10.wav", "album/track2.Wav", "album/Track1.WAV",
                          "single.wav", "other.ogg"})
        std::ofstream(root / f) << "x";
    // With false, folders give only accepted suffixes, and notes.txt is dropped even though it is
    // named directly; other.ogg is never named, so it does not appear.
    auto out = process_input_selections(
        {(root / "single.wav").string(), (root / "album").string(), (root / "missing.wav").string(),
         (root / "album/notes.txt").string()},
        false);
    // The order compares case-sensitively: "Track1.WAV" sorts before "a.mp3", but "track2.Wav"
    // sorts after it, and disc2 comes before disc10.
    const std::vector<std::string> want = {
        (root / "single.wav").string(),
        // own files before the subfolders', numbers by value, whatever the file system's order
        (root / "album/Track1.WAV").string(), (root / "album/a.mp3").string(), (root / "album/track2.Wav").string(),
        (root / "album/track10.wav").string(), (root / "album/disc1/t1.flac").string(),
        (root / "album/disc2/t.wav").string(), (root / "album/disc10/t.wav").string(),
        // a named input that does not exist stays, for the run to report as missing
        (root / "missing.wav").string()};
    EXPECT_EQ(out, want);
    // With true every file in the folder counts: the seven media files and notes.txt make 8.
    auto any = process_input_selections({(root / "album").string()}, true);
    EXPECT_EQ(any.size(), 8u);  // notes.txt too
}

// "32-bit Float" maps to FLOAT. "64-bit Float" maps to DOUBLE only for WAV and to FLOAT for FLAC.
// Any other value, such as PCM_24, passes through unchanged even for MP3.
TEST(BatchPlan, WavType) {
    EXPECT_EQ(process_check_wav_type("32-bit Float", "WAV"), "FLOAT");
    EXPECT_EQ(process_check_wav_type("64-bit Float", "WAV"), "DOUBLE");
    EXPECT_EQ(process_check_wav_type("64-bit Float", "FLAC"), "FLOAT");
    EXPECT_EQ(process_check_wav_type("PCM_24", "MP3"), "PCM_24");
}

TEST(BatchPlan, StorageThresholds) {
    // The cases are multiples of this byte count. The expected text shows 100 GB for 100 * GB + 5
    // bytes, so the helper counts in the same unit.
    constexpr std::uint64_t GB = 1'074'000'000ull;
    struct {
        std::uint64_t free;
        StorageCheck::Verdict v;
    } cases[] = {{2 * GB, StorageCheck::Verdict::Refuse},
                 {3 * GB - 1, StorageCheck::Verdict::Refuse},
                 {3 * GB, StorageCheck::Verdict::Ask},
                 {8 * GB + GB / 2, StorageCheck::Verdict::Ask},
                 {9 * GB, StorageCheck::Verdict::Pass}};
    // The boundaries follow from the table: below 3 GB free is refused, 3 GB up to 8.5 GB asks,
    // and 9 GB passes.
    for (const auto& c : cases) EXPECT_EQ(storage_check_from_bytes(100 * GB, c.free).verdict, c.v) << c.free;
    // Used space is total minus free: 100 − 9 = 91.
    auto c = storage_check_from_bytes(100 * GB + 5, 9 * GB);
    EXPECT_EQ(c.details, "Detected Total Space: 100 GB's\nDetected Used Space: 91 GB's\nDetected Free Space: 9 GB's\n");
    // 5 GB reserved for the system: free for the user is 9, used is what files fill (86)
    auto r = storage_check_from_bytes(100 * GB + 5, 9 * GB, 14 * GB);
    EXPECT_EQ(r.details, "Detected Total Space: 100 GB's\nDetected Used Space: 86 GB's\nDetected Free Space: 9 GB's\n");
    // The verdict still follows the 9 GB that are free for the user.
    EXPECT_EQ(r.verdict, StorageCheck::Verdict::Pass);
    // the real file system answers too
    EXPECT_GT(process_storage_check(SONARIS_TEST_TMP).total_gb, 0);
}

TEST(BatchPlan, ProgressFormula) {
    // one model with its secondary model on 3 files: 100/6 per model run
    RunProgress p{2, 1};
    // Two runs on each of 3 files split the bar into 6 slices of 100/6 ≈ 16.67; the second case,
    // half through a later slice, expects 1.5 slices, or 25.
    EXPECT_NEAR(p.value(3, 1.0), 100.0 / 6, 1e-9);
    p.iteration = 2;
    EXPECT_NEAR(p.value(3, 0.5), 100.0 / 6 * 1.5, 1e-9);
    // two files, the first skipped: iteration is 1 when the second starts → 50 .. 100
    RunProgress q{1, 2};
    EXPECT_NEAR(q.value(2, 0.0), 50.0, 1e-9);
    EXPECT_NEAR(q.value(2, 1.0), 100.0, 1e-9);
    // The percentage is cut, not rounded: 66.99 shows as 66%.
    EXPECT_EQ(RunProgress::button_text(66.99), "Process Progress: 66%");
    // The arguments are total then current; with the third argument true the word becomes "Files".
    EXPECT_EQ(process_get_baseText(2, 1), "File 1/2 ");
    EXPECT_EQ(process_get_baseText(3, 2, true), "Files 2/3 ");
}

TEST(BatchPlan, OutputNamesAndFolders) {
    const fs::path out = fs::path(SONARIS_TEST_TMP) / "export";
    fs::remove_all(out);
    fs::create_directories(out);
    // This naming puts the given time value in front of the index, the file stem and the model
    // name.
    OutputNaming testing{false, true, true, false, 1700000000};
    auto t = output_target(1, "/x/song.flac", "Model", out, testing);
    EXPECT_EQ(t.audio_file_base, "1700000000_1_song_Model");
    OutputNaming ensemble{true, true, false, true, 1700000000};
    auto e = output_target(2, "/x/song.flac", "Model", "/ens", ensemble);
    EXPECT_EQ(e.audio_file_base, "2_song_Model");  // no time prefix, model name always
    EXPECT_EQ(e.export_path, fs::path("/ens"));   // model folder ignored
    OutputNaming folder{false, false, false, true, 0};
    auto f = output_target(1, "/x/song.flac", "M", out, folder);
    EXPECT_EQ(f.audio_file_base, "1_song");
    // This naming nests the output under the model name and then the song's stem, and
    // output_target creates those folders.
    EXPECT_EQ(f.export_path, out / "M" / "song");
    EXPECT_TRUE(fs::is_directory(out / "M" / "song"));
    // A model name that would climb out of the export folder throws InvalidInputError.
    EXPECT_THROW(output_target(1, "/x/song.flac", "../../etc", out, folder), InvalidInputError);
}

TEST(BatchPlan, ElapsedTime) {
    EXPECT_EQ(time_elapsed_text(0), "Time Elapsed: 00:00:00");
    EXPECT_EQ(time_elapsed_text(3661), "Time Elapsed: 01:01:01");
    // Hours wrap at 24: 25 hours and 5 seconds show as 01:00:05.
    EXPECT_EQ(time_elapsed_text(25 * 3600 + 5), "Time Elapsed: 01:00:05");
}
