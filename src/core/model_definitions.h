#pragma once
// The rules of the dialogs that define how a model runs, without widgets: the stem menu
// with its karaoke and backing-vocal marks, the field patterns, the parameter objects the
// Tarn, MDX-Net and MDX23C dialogs build and write as "<hash>.json", the unique stem name,
// what a model file pre-fills, and which models the vocal-splitter, secondary-model and
// pre-process lists offer. The texts these dialogs show live here too.
//
// Threads: plain functions and values; the file writes may run on any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/model_data.h"

namespace snx {

// ---- texts ------------------------------------------------------------------------------
namespace model_dialog_text {
inline constexpr std::string_view TARN_TITLE = "Choose Model Param";
inline constexpr std::string_view TARN_HEADING = "Specify Tarn Model Parameters";
inline constexpr std::string_view MDX_TITLE = "Specify Parameters";
inline constexpr std::string_view MDX_HEADING = "Specify MDX-Net Model Parameters";
inline constexpr std::string_view MDX_C_TITLE = "Choose Model Param";
inline constexpr std::string_view MDX_C_HEADING = "MDX-Net C Model Parameters";
inline constexpr std::string_view STEM_NAME_TITLE = "Input Unique Stem Name";
inline constexpr std::string_view STEM_NAME_HEADING = "Input Stem Name";
inline constexpr std::string_view CHANGE_DEFAULT_TITLE = "Change Model Default";
inline constexpr std::string_view VOCAL_SPLIT_TITLE = "Vocal Split Options";

inline constexpr std::string_view PRIMARY_STEM_CAPTION = "Primary Stem";
inline constexpr std::string_view KARAOKE_MODEL = "Karaoke Model";
inline constexpr std::string_view BV_MODEL = "BV Model";
inline constexpr std::string_view BALANCE_VALUE = "Balance Value";
inline constexpr std::string_view TARN_51_MODEL = "Tarn 5.1 Model";
inline constexpr std::string_view OUT_CHANNELS = "Out Channels";
inline constexpr std::string_view OUT_CHANNELS_LSTM = "Out Channels (LSTM layer)";
inline constexpr std::string_view SELECT_MODEL_PARAM = "Select Model Param";
inline constexpr std::string_view NONE_SELECTED = "None Selected";
inline constexpr std::string_view CONFIRM = "Confirm";
inline constexpr std::string_view CANCEL = "Cancel";
inline constexpr std::string_view TARN_PARAM_HINT =
    "Parameter sets are the .json files in lib_v5/tarn_network/modelparams; put others there.";
inline constexpr Message SELECT_MODEL_PARAM_ERROR{"Select Model Param",
                                                  "Please choose a model param or click 'Cancel'."};

inline constexpr std::string_view DIM_T = "Dim_t";
inline constexpr std::string_view DIM_F = "Dim_f";
inline constexpr std::string_view N_FFT_SCALE = "N_FFT Scale";
inline constexpr std::string_view VOLUME_COMPENSATION = "Volume Compensation";
inline constexpr std::string_view LEAVE_AS_IS = "(Leave this setting as is if you are unsure.)";
inline constexpr Message INVALID_MDX_MODEL{
    "Invalid Model",
    "The file selected is not a valid MDX-Net model. Please see the error log for more information."};
inline constexpr std::string_view MDX_SETTINGS_PROCESS = "MDX-Net Model Settings";

inline constexpr std::string_view STEM_NAME = "Stem Name";
inline constexpr std::string_view IS_INVERSE_STEM = "Is Inverse Stem";
inline constexpr std::string_view STEM_NAME_RULES =
    "1. Only words with no spaces are allowed.\n2. No spaces, numbers, or special characters.";
inline constexpr std::string_view DONE = "Done";
inline constexpr std::string_view INPUT_STEM_NAME = "Input Stem Name";

inline constexpr std::string_view SELECT_MODEL = "Select Model";
inline constexpr std::string_view CHANGE_PARAMETERS = "Change Parameters";
inline constexpr std::string_view DELETE_PARAMETERS = "Delete Parameters";
inline constexpr std::string_view MODEL_PARAMETERS_CHANGED = "Model Parameters Changed";
inline constexpr std::string_view DEFINED_PARAMETERS_DELETED = "Defined Parameters Deleted";
inline constexpr std::string_view NO_DEFINED_PARAMETERS = "No Defined Parameters Found";

inline constexpr std::string_view VOCAL_SPLIT_MODE_OPTIONS = "Vocal Split Mode Options";
inline constexpr std::string_view SAVE_SPLIT_VOCAL_INSTRUMENTALS = "Save Split Vocal Instrumentals";
inline constexpr std::string_view ENABLE_VOCAL_SPLIT_MODE = "Enable Vocal Split Mode";
inline constexpr std::string_view VOCAL_DEVERB_OPTIONS = "Vocal Deverb Options";
inline constexpr std::string_view SELECT_VOCAL_TYPE_TO_DEVERB = "Select Vocal Type to Deverb";
inline constexpr std::string_view DEVERB_VOCALS = "Deverb Vocals";
inline constexpr std::string_view VOCAL_SPLIT_PROCESS = "Vocal Split Options";

inline constexpr std::string_view SECONDARY_MODEL_HEADING = "Secondary Model";
inline constexpr std::string_view ACTIVATE_SECONDARY_MODEL = "Activate Secondary Model";
inline constexpr std::string_view PREPROC_HEADING = "Pre-process Model";
inline constexpr std::string_view SAVE_INSTRUMENTAL_MIXTURE = "Save Instrumental Mixture";
inline constexpr std::string_view ACTIVATE_PREPROC_MODEL = "Activate Pre-process Model";
}  // namespace model_dialog_text

// ---- option lists and patterns ----------------------------------------------------------

// The stem menu of the parameter dialogs: the instrument stems, the separator line, then
// "Input Stem Name".
const std::vector<std::string>& param_stem_menu();
// The names the unique stem name box offers.
const std::vector<std::string>& unique_stem_name_options();
// "0", "0.1" ... "0.9".
const std::vector<std::string>& balance_values();
const std::vector<std::string>& out_channel_options();        // 8 16 32 48 64
const std::vector<std::string>& out_channel_lstm_options();   // 64 128
const std::vector<std::string>& dim_t_options();              // 7 8
const std::vector<std::string>& dim_f_options();              // 2048 3072 4096
const std::vector<std::string>& n_fft_options();              // 4096 ... 16384
const std::vector<std::string>& compensation_options();       // 1.035 1.08
const std::vector<std::string>& deverb_vocal_options();

// Whole-text patterns of the editable fields (ECMAScript syntax, as Qt reads them too).
inline constexpr std::string_view DIGITS_PATTERN = "[0-9]+";
inline constexpr std::string_view COMPENSATION_PATTERN = "[0-9]+\\.[0-9]{1,9}";
inline constexpr std::string_view STEM_NAME_PATTERN = "Wind Inst|[A-Za-z]{1,25}";
bool matches_whole(std::string_view pattern, const std::string& text);

// ---- stem menu with its karaoke and backing-vocal marks ----------------------------------

// The stem menu and the three controls that depend on it.
struct StemMarks {
    std::string stem = std::string(VOCAL_STEM);
    bool karaoke = false;
    bool bv = false;
    std::string balance = "0";
    bool marks_enabled = true;     // the "Karaoke Model" and "BV Model" boxes
    bool balance_enabled = false;

    // A stem chosen (or taken from the unique stem name dialog).
    void choose_stem(const std::string& s);
    void set_karaoke(bool on);
    void set_bv(bool on);
};

// ---- parameter objects ------------------------------------------------------------------

struct TarnParamChoice {
    std::string model_param = std::string(model_dialog_text::NONE_SELECTED);
    StemMarks marks;
    bool is_51_model = false;
    std::string nout = "32";
    std::string nout_lstm = "128";
};
// The Tarn parameter object, keys in file order; none while no parameter set is chosen.
// Throws ConfigError when a 5.1 channel count is not a whole number.
std::optional<ModelJson> tarn_param_record(const TarnParamChoice& c);

struct MdxParamChoice {
    std::string compensate = "1.035";
    std::string dim_f = "3072";
    std::string dim_t = "8";
    std::string n_fft = "6144";
    StemMarks marks;
};
// The MDX-Net parameter object. Throws ConfigError naming a field that is not a number.
ModelJson mdx_param_record(const MdxParamChoice& c);
// {"config_yaml": "<name>.yaml"}; none for "None Selected".
std::optional<ModelJson> mdx_c_param_record(const std::string& config_name);

// Writes `record` as "<hash>.json" into `folder` (created when missing), 4-space JSON,
// through a temporary name. Returns the file written. Throws on a failed write; a hash that
// is not a file name is refused with ConfigError.
std::filesystem::path write_model_definition(const std::filesystem::path& folder, const std::string& hash,
                                             const ModelJson& record);

// Names of the MDX23C configurations (".yaml" files in `folder`), sorted, without extension.
std::vector<std::string> mdx_c_config_names(const std::filesystem::path& folder);

// ---- unique stem name --------------------------------------------------------------------

// The stem that "Done" gives for `text`: none when the text is refused (the box shows its
// invalid-input tip), "Vocals" for an empty text, else the capitalised name, its pair when
// `inverse` ("drums" inverse -> "No Drums").
std::optional<std::string> unique_stem_name(const std::string& text, bool inverse);

// ---- pre-filling from the model file -----------------------------------------------------

// What a model file says about itself, as the engine module reads it.
struct MdxFileInfo {
    enum class Kind { Onnx, ConvTdfCheckpoint, OtherCheckpoint, Unreadable };
    Kind kind = Kind::Unreadable;
    std::optional<std::int64_t> n_fft, dim_f, dim_t;
    std::optional<std::string> target_name;  // a checkpoint's `target_name`, as stored
    std::string error;                       // why the file could not be read
};

// What the MDX-Net dialog starts with.
struct MdxPrefill {
    enum class Dialog { MdxNet, Mdx23c, Invalid };
    Dialog dialog = Dialog::MdxNet;
    MdxParamChoice choice;
    bool sizes_enabled = true;   // Dim_t, Dim_f and N_FFT Scale (off for checkpoints)
};
MdxPrefill mdx_prefill(const MdxFileInfo& info);
// The stem menu entry of a checkpoint's target name: the entry whose lower case equals it,
// "other" giving "Instrumental"; none when no entry does.
std::optional<std::string> stem_of_target(const std::string& target_name);

// ---- lists of models ---------------------------------------------------------------------

// "No Model Selected" then the tags of usable karaoke and backing-vocal models.
std::vector<std::string> vocal_splitter_options(const std::vector<std::string>& karaoke_tags);

// The four secondary-model pairs in tab order and the setting kind of each.
struct SecondaryPair {
    std::string_view label;       // "Vocals/Instrumental"
    std::string_view first, second;
    std::string_view kind;        // "voc_inst", "other", "bass", "drums"
};
const std::array<SecondaryPair, 4>& secondary_pairs();

// "No Model Selected" then the "<method>: <name>" tags of the records that fit the pair.
std::vector<std::string> secondary_model_options(const std::vector<ModelDataPtr>& records,
                                                 const SecondaryPair& pair);
// "No Model Selected" then the non-Demucs models a pre-process can use.
std::vector<std::string> preproc_model_options(const std::vector<ModelDataPtr>& records);

// The scale label: scale × 100 rounded down, then "%". The slider's value rounded to two
// decimals and held in 0.01 .. 0.99.
std::string scale_percent(double scale);
double slider_scale(double value);

}  // namespace snx
