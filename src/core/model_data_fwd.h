#pragma once
// Names of the model-record types for headers that only pass records around; the records
// themselves (core/model_data.h) bring the JSON and YAML libraries with them.

#include <memory>

namespace snx {

class ModelData;
struct ModelContext;
struct ModelTables;
struct ModelQuestions;
class ModelRecordCache;
using ModelDataPtr = std::shared_ptr<const ModelData>;

}  // namespace snx
