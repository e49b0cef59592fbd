#pragma once
// The job a record calls for: the engine of its family, created and run once.

#include "driver/batch_driver.h"

namespace snx {

// SeperateMDX for MDX-Net records (ONNX or checkpoint). Families whose engine this build
// does not have fail with an error naming them.
JobRunner default_job_runner();

}  // namespace snx
