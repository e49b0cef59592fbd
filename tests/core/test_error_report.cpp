/*
 * Checks how a thrown exception becomes an ErrorDescription (type name, message, trace) and how
 * that description becomes user-facing text. map_error over log_search_text picks a known
 * explanation row, error_dialouge wraps that row in a dialog, and error_text lays out the log with
 * a time stamp taken from an injected clock. fixed_time pins that clock so whole layouts can be
 * compared byte for byte, and caught runs a lambda and describes whatever it throws. Later tests
 * cover with_context traces, ErrorLog replacement and its one-shot open request, the file-loading
 * and input-verification layouts, and the settings listing appended after a failed run.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/error_report.h"
#include "core/settings.h"

namespace snx {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so this clock always reads 2024-03-05 07:08:09, the
// stamp every expected layout below ends with.
std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;  // March
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
}

// Going through std::current_exception lets thrown values that are not std exceptions (such as an
// int) be described too. If fn returns normally, the test is marked failed and an empty
// description is returned so the caller's checks still run.
ErrorDescription caught(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        return describe_error(std::current_exception());
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// Typed errors are described through describe_error, while library-style failures are written
// directly as (type, message, trace) triples, since only their text can be matched.
TEST(ErrorReport, EachKindAndLibraryTextMapsToItsRow) {
    struct Case {
        ErrorDescription error;
        std::string_view expected;
    };
    const Case cases[] = {
        {describe_error(EnsembleMissingError("no output for song.wav")), ENSEMBLE_MISSING_MODEL_ERROR},
        {describe_error(AudioDecodeError("cannot open x.xyz")), FFMPEG_MISSING_ERROR},
        {describe_error(FileMissingError("no such file: a.wav")), FILE_MISSING_ERROR},
        {describe_error(AudioWriteError("cannot write out.wav")), SF_WRITE_ERROR},
        {describe_error(ModelMissingError("no record for model X")), MODEL_MISSING_ERROR},
        {describe_error(AudioTooLargeError("3 h at 44100 Hz")), CONTACT_DEV_AUDIO_SIZE_ERROR},
        {{"RuntimeError", "[ONNXRuntimeError] : 3 : NO_SUCHFILE : m.onnx", ""}, MDX_MODEL_MISSING},
        {{"RuntimeError", "x onnxruntime::BFCArena::AllocateRawInternal y", ""}, MDX_MEMORY_ERROR},
        {{"RuntimeError", "h1_shape[3] must be greater than h2_shape[3]", ""}, WINDOW_SIZE_ERROR},
        {{"Exception", "[enforce fail] DefaultCPUAllocator: not enough memory: 9 GB", ""},
         SYSTEM_MEMORY_ERROR},
        // row 1 wins over row 14 although both texts occur
        {{"RuntimeError",
          "no kernel image is available for execution on the device; CUDA out of memory", ""},
         CUDA_MEMORY_ERROR},
        // the text may sit in the trace as well as in the message
        {{"RuntimeError", "failed", "at x\nCUDNN error executing cudnnSetTensorNdDescriptor"},
         CUDA_RUNTIME_ERROR},
    };
    // SCOPED_TRACE tags any failure with the case's type and message, because the loop body is
    // shared by every row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.type_name + ": " + c.error.message);
        EXPECT_EQ(map_error(log_search_text(c.error)), c.expected);
        // The dialog for a matched row is always the same title, the row text, a blank line and
        // the fixed question about opening the log.
        const DialogText d = error_dialouge(c.error);
        EXPECT_EQ(d.title, "Error Occured");
        EXPECT_EQ(d.text, std::string(c.expected) +
                              "\n\nWould you like to open the error log for more details?\n");
    }
    // a kind's name inside another error's message is not that kind
    EXPECT_EQ(map_error(log_search_text({"RuntimeError", "saw AudioWriteError earlier", ""})),
              std::nullopt);
}

// When no row matches, the log falls back to CONTACT_DEV and the dialog names the bare type, here
// ValueError.
TEST(ErrorReport, NoMatchGivesContactLineAndTypeName) {
    const ErrorDescription e{"ValueError", "bad thing", ""};
    // The clock is passed as a function so the time stamp is deterministic; the find only checks
    // the Process and explanation part of the layout.
    const std::string log = error_text("MDX-Net", e, fixed_time);
    EXPECT_NE(log.find("Process: MDX-Net\n\n" + std::string(CONTACT_DEV) + "\n\nRaw Error"),
              std::string::npos)
        << log;
    EXPECT_EQ(error_dialouge(e).text,
              "An Error Occurred: ValueError\n\nIf this error persists, please contact the "
              "developers with the error details.\n\nWould you like to open the error log for "
              "more details?\n");
}

// The layout puts the trace after an opening quote and a newline, so a trace starting with "at"
// ends up on its own line before the closing quote.
TEST(ErrorReport, ErrorTextLayoutWithFixedClock) {
    const ErrorDescription e{"AudioDecodeError", "cannot decode a.xyz",
                             "at io/decode.cpp:10 in open\nwhile loading a.xyz"};
    EXPECT_EQ(error_text("Demucs", e, fixed_time),
              "Last Error Received:\n\nProcess: Demucs\n\n" + std::string(FFMPEG_MISSING_ERROR) +
                  "\n\nRaw Error Details:\n\nAudioDecodeError: \"cannot decode a.xyz\"\n"
                  "Traceback Error: \"\nat io/decode.cpp:10 in open\nwhile loading a.xyz\"\n\n"
                  "Error Time Stamp [2024-03-05 07:08:09]\n");
    // no trace: the trace stays empty, the layout holds
    EXPECT_EQ(error_text("Loading Saved Variables", ErrorDescription{"KeyError", "x", ""},
                         fixed_time),
              "Last Error Received:\n\nProcess: Loading Saved Variables\n\n" +
                  std::string(CONTACT_DEV) +
                  "\n\nRaw Error Details:\n\nKeyError: \"x\"\nTraceback Error: \"\n\"\n\n"
                  "Error Time Stamp [2024-03-05 07:08:09]\n");
}

// __LINE__ + 3 lands on the throw inside the nested lambdas (102 + 3 = 105), the site the trace
// must name.
TEST(ErrorReport, TraceNamesThrowSiteAndContexts) {
    const int line = __LINE__ + 3;
    const ErrorDescription own = caught([] {
        with_context("while writing stems of song.wav", [] {
            throw AudioWriteError("cannot write /out/song_(Vocals).wav");
        });
    });
    EXPECT_EQ(own.type_name, "AudioWriteError");
    EXPECT_EQ(own.message, "cannot write /out/song_(Vocals).wav");
    // The throw site must come before the context line in the trace; the context is recorded as
    // "<text> (at ...)".
    EXPECT_NE(own.trace.find("test_error_report.cpp:" + std::to_string(line)), std::string::npos)
        << own.trace;
    const auto ctx = own.trace.find("while writing stems of song.wav (at ");
    ASSERT_NE(ctx, std::string::npos) << own.trace;
    EXPECT_LT(own.trace.find("test_error_report.cpp:" + std::to_string(line)), ctx);

    // a library error keeps its type and text and gains the context lines, outermost last
    const ErrorDescription foreign = caught([] {
        with_context("running model A", [] {
            with_context("inference batch 3", [] { throw std::runtime_error("CUDA out of memory"); });
        });
    });
    // std::runtime_error is reported under the name RuntimeError, and its CUDA text still maps
    // through the trace-aware search.
    EXPECT_EQ(foreign.type_name, "RuntimeError");
    EXPECT_EQ(foreign.message, "CUDA out of memory");
    const auto inner = foreign.trace.find("inference batch 3");
    const auto outer = foreign.trace.find("running model A");
    ASSERT_NE(inner, std::string::npos);
    ASSERT_NE(outer, std::string::npos);
    EXPECT_LT(inner, outer);
    EXPECT_EQ(map_error(log_search_text(foreign)), CUDA_MEMORY_ERROR);

    // with_context passes results through
    EXPECT_EQ(with_context("x", [] { return 42; }), 42);

    // A thrown int carries no type or text, so it falls back to UnknownError with an empty message
    // and an empty trace, and the log keeps its quote layout.
    const ErrorDescription odd = caught([] { throw 7; });
    EXPECT_EQ(odd.type_name, "UnknownError");
    EXPECT_NE(error_text("Ensemble Mode", odd, fixed_time)
                  .find("Raw Error Details:\n\nUnknownError: \"\"\nTraceback Error: \"\n\"\n"),
              std::string::npos);
}

// ErrorLog keeps only the latest report, and the listener receives the full text of each report as
// it is made.
TEST(ErrorReport, SecondErrorReplacesFirstAndListenerSeesEachReport) {
    ErrorLog log;
    EXPECT_TRUE(log.empty());
    std::vector<std::string> seen;
    log.set_listener([&](const std::string& t) { seen.push_back(t); });
    log.report("MDX-Net", AudioDecodeError("first.mp3"), fixed_time);
    log.report("Demucs", ModelMissingError("second"), fixed_time);
    EXPECT_EQ(log.text().find("first.mp3"), std::string::npos);
    EXPECT_NE(log.text().find("Process: Demucs\n\nModel Missing:"), std::string::npos);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], log.text());

    // The open request is a one-shot flag: take_open_request returns it and clears it.
    EXPECT_FALSE(log.take_open_request());
    log.request_open();
    EXPECT_TRUE(log.take_open_request());
    EXPECT_FALSE(log.take_open_request());  // the tick clears it
}

TEST(ErrorReport, DialogAsksForModelReevaluationOnlyForMissingModel) {
    EXPECT_TRUE(dialog_reports_missing_model(error_dialouge(ModelMissingError("gone"))));
    EXPECT_FALSE(dialog_reports_missing_model(error_dialouge(AudioWriteError("disk"))));
}

// In the file-loading layout the trace follows the message on a new line and ends with a lone
// quote; no opening quote precedes it.
TEST(ErrorReport, OtherLayouts) {
    const ErrorDescription e{"AudioDecodeError", "bad header", "at io/a.cpp:3 in f"};
    EXPECT_EQ(file_loading_error_text("song.mp3", e),
              "Error Loading the Following File:\n\n\"song.mp3\"\n\nRaw Error Details:\n\n"
              "AudioDecodeError: \"bad header\"\nat io/a.cpp:3 in f\"");

    // Each broken file's block is framed by a line of 52 plus signs, so consecutive blocks put two
    // rules back to back.
    const std::string rule(52, '+');
    // An empty trace still leaves its closing quote, giving the "\"\n" line in the second block.
    const ErrorDescription f{"FileMissingError", "gone", ""};
    EXPECT_EQ(input_verification_report({"/m/a.mp3", "/m/b.wav"},
                                        {{"/m/a.mp3", e}, {"/m/b.wav", f}}),
              "Audio Input Verification Report:\n\nRemoved Files:\n\n/m/a.mp3\n/m/b.wav\n\n"
              "Error Details:\n\n" +
                  rule + "\n\nBroken File Removed: \n\n/m/a.mp3\n\nError Details:\n\n"
                  "AudioDecodeError: \"bad header\"\nat io/a.cpp:3 in f\"\n" + rule + rule +
                  "\n\nBroken File Removed: \n\n/m/b.wav\n\nError Details:\n\n"
                  "FileMissingError: \"gone\"\n\"\n" + rule);
}

// The failed-run text must begin with exactly the plain error_text and then append the settings
// listing.
TEST(ErrorReport, FailedRunAppendsSettingsListing) {
    SettingsMap s = DEFAULT_DATA();
    const ErrorDescription e{"AudioWriteError", "disk full", ""};
    const std::string text = error_text_with_settings("MDX-Net", e, s, fixed_time);
    const std::string head = error_text("MDX-Net", e, fixed_time);
    ASSERT_EQ(text.compare(0, head.size(), head), 0);
    const std::string tail = text.substr(head.size());
    // rfind with start position 0 is a prefix test: it returns 0 only if the tail starts with the
    // settings header.
    EXPECT_EQ(tail.rfind("\nFull Application Settings:\n\n", 0), 0u) << tail.substr(0, 80);
    EXPECT_NE(tail.find("\nhelp_hints_var: "), std::string::npos);
}

}  // namespace
}  // namespace snx
