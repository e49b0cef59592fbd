#pragma once
// The dialogs that define how a model runs: the Tarn and MDX-Net parameter dialogs of an
// unrecognised model (the MDX-Net one hands MDX23C checkpoints to the configuration
// dialog), the unique stem name dialog of their stem menus, "Change Model Default" and
// the vocal split options. Their rules live Qt-free in core/model_definitions.h.
//
// UI thread only. The parameter dialogs are modal: they return once closed, with the
// confirmed parameter object (already written as "<hash>.json" into the family's
// model_data folder) or none when cancelled. A write failure of that file is thrown to
// the caller (the record builder reports it).

#include <QString>

#include <filesystem>
#include <optional>
#include <string>

#include "core/model_data.h"

class QWidget;

namespace snx::gui {

class MainWindow;

// Tarn parameters of the model with `model_hash` ("Choose Model Param").
std::optional<ModelJson> pop_up_tarn_param(MainWindow& main, const std::string& model_hash,
                                           QWidget* owner = nullptr);

// MDX-Net parameters of an ONNX or checkpoint model ("Specify Parameters"), pre-filled from
// the file. A checkpoint without hyper-parameters (MDX23C) opens pop_up_mdx_c_param
// instead; an ONNX file that cannot be read shows "Invalid Model", reports to the error
// log, answers none and, when `unreadable` is given, leaves there what went wrong.
std::optional<ModelJson> pop_up_mdx_model(MainWindow& main, const std::string& model_hash,
                                          const std::filesystem::path& model_path, QWidget* owner = nullptr,
                                          std::string* unreadable = nullptr);

// Which YAML configuration an MDX23C checkpoint uses ({"config_yaml": "<name>.yaml"}).
std::optional<ModelJson> pop_up_mdx_c_param(MainWindow& main, const std::string& model_hash,
                                            QWidget* owner = nullptr);

// "Input Unique Stem Name", opened from a parameter dialog's stem menu: returns the stem
// the parent's menu takes ("Vocals" when cancelled or left empty).
QString pop_up_input_stem_name(MainWindow& main, QWidget* parent);

// "Change Model Default": redefine or delete an installed model's parameters.
void pop_up_change_model_defaults(MainWindow& main, QWidget* owner);

// "Vocal Split Options": the vocal-splitter model and the vocal de-reverb (modal).
void pop_up_set_vocal_splitter(MainWindow& main, QWidget* owner);

}  // namespace snx::gui
