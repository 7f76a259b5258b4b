// The tools' exception for failures of a model, set when the module is made.
#include "tools_binding/calls.hpp"

namespace velkari::tools_binding {

PyObject* model_error = nullptr;

}  // namespace velkari::tools_binding
