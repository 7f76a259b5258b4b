// PyInit__native: velkari_tools._native, the tools' native part (the rank-order encoder and the
// batch call) over the same core as the velkari module. Built once per process, for the first
// interpreter that imports it.
#include <Python.h>

#include <string_view>
#include <vector>

#include "pyshared/single_interpreter.hpp"
#include "text/grapheme.hpp"
#include "tools_binding/calls.hpp"
#include "tools_binding/encoder_object.hpp"
#include "tools_binding/held_text.hpp"
#include "tools_binding/learn_object.hpp"

namespace velkari::tools_binding {
namespace {

constexpr const char* subinterpreter_message =
    "velkari_tools._native does not support sub-interpreters: it can only be used by the first "
    "interpreter of the process that imported it";


constexpr const char* cluster_lengths_type_message = "cluster_lengths() argument must be str, not %.200s";

// The lengths, in code points, of the grapheme clusters of a text as every encoder cuts it: what
// a view of the tokens needs to find the text of a cluster the model has no id for.
PyObject* cluster_lengths(PyObject*, PyObject* text) {
    return guarded([&]() -> PyObject* {
        if (!PyUnicode_Check(text)) {
            PyErr_Format(PyExc_TypeError, cluster_lengths_type_message, Py_TYPE(text)->tp_name);
            return nullptr;
        }
        const auto held = HeldText::of(text);
        if (!held) return nullptr;
        std::vector<std::size_t> lengths;
        text::for_each_cluster(held->view(), [&](std::string_view cluster) {
            std::size_t code_points = 0;
            for (const char byte : cluster) code_points += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
            lengths.push_back(code_points);
        });
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(lengths.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            PyObject* length = PyLong_FromSize_t(lengths[i]);
            if (length == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), length);
        }
        return list.release();
    });
}

PyMethodDef module_methods[] = {
    {"load_model", load_model, METH_O,
     "load_model(path, /)\n--\n\nThe Encoder of the model file at `path`, read only as far as its maps go;\n"
     "ModelError for a file that cannot be read or is not a model."},
    {"cluster_lengths", cluster_lengths, METH_O,
     "cluster_lengths(text, /)\n--\n\nThe lengths in code points of the text's grapheme clusters."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "velkari_tools._native", "The native part of velkari_tools.", 0, module_methods, nullptr,
    nullptr, nullptr, nullptr};

bool initialise(PyObject* module) {
    if (model_error == nullptr) {
        // The package's errors module imports nothing of the package, so it can be imported
        // while the package imports this module.
        Ref errors = Ref::steal(PyImport_ImportModule("velkari_tools.errors"));
        if (!errors) return false;
        model_error = PyObject_GetAttrString(errors.get(), "ModelError");  // kept for the process
        if (model_error == nullptr) return false;
    }
    // EncodeError: the name the corpus code catches, the same class.
    if (PyModule_AddObjectRef(module, "ModelError", model_error) < 0 ||
        PyModule_AddObjectRef(module, "EncodeError", model_error) < 0) {
        return false;
    }
    if (!add_learn_objects(module)) return false;
    PyObject* type = encoder_type();
    return type != nullptr && PyModule_AddObjectRef(module, "Encoder", type) == 0;
}

pyshared::SingleInterpreterModule native_module{module_definition, subinterpreter_message};

PyObject* create_module() { return native_module.create(initialise); }

}  // namespace
}  // namespace velkari::tools_binding

PyMODINIT_FUNC PyInit__native() {
    return velkari::tools_binding::guarded([] { return velkari::tools_binding::create_module(); });
}
