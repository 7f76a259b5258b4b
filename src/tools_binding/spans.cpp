// Encoder.token_spans: each id's span in the text, from the ids' bytes and the text's clusters.
//
// Every encoder cuts the text into the same grapheme clusters, and an id stands for whole
// clusters (a cluster or merged ones), for one whole cluster when it is the oov id, or, for a
// byte token, for part of one. So the ids' bytes, laid end to end, cover the text's bytes, with
// an oov id covering its cluster. A span runs from the start of the cluster holding the id's
// first byte to the end of the cluster holding its last; `cut` is the end of the last cluster
// that the ids up to this one cover whole, where a prefix of their text may end.
#include "tools_binding/spans.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/grapheme.hpp"
#include "tools_binding/calls.hpp"
#include "tools_binding/held_text.hpp"

namespace velkari::tools_binding {
namespace {

constexpr const char* ids_type_message = "ids must be a sequence of ints";
constexpr const char* id_range_message = "ids[%zd] is not a token id: %R";
constexpr const char* missing_id_message = "the model holds no token ";

// Thrown from inside the cluster walk once every id has its span: the rest of a long text (say,
// one truncated to its first few ids) is not segmented.
struct AllPlaced {};

// The ids as TokenIds, or empty with the error set.
std::optional<std::vector<TokenId>> ids_of(PyObject* ids) {
    Ref items = Ref::steal(PySequence_Fast(ids, ids_type_message));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<TokenId> result;
    result.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        const long value = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        if (value < 0 || value >= static_cast<long>(token_id_limit)) {
            PyErr_Format(PyExc_ValueError, id_range_message, i, item);
            return std::nullopt;
        }
        result.push_back(static_cast<TokenId>(value));
    }
    return result;
}

PyObject* span_tuple(std::size_t start, std::size_t end, std::size_t cut, bool with_cut) {
    if (!with_cut) return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
    return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end),
                         static_cast<Py_ssize_t>(cut));
}

}  // namespace

PyObject* encoder_token_spans(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        // 1. Parse and convert.
        PyObject* text = nullptr;
        PyObject* ids_value = nullptr;
        int with_cut = 0;
        if (!PyArg_ParseTuple(args, "UO|p:token_spans", &text, &ids_value, &with_cut)) return nullptr;
        const auto held = HeldText::of(text);
        if (!held) return nullptr;
        const std::string_view view = held->view();
        const auto ids = ids_of(ids_value);  // may run Python (__index__ is not called: ints only)
        if (!ids) return nullptr;

        // 2. The ids walked with the clusters, each placed in the cluster where it ends.
        const model::Data& record = record_of(self);
        const auto oov = record.unicode_lookup.find(model::oov_key);
        const long oov_id = oov == record.unicode_lookup.end() ? -1 : static_cast<long>(oov->second);
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids->size())));
        if (!list) return nullptr;
        std::size_t placed = 0;
        std::size_t byte = 0;        // where the next id's bytes begin
        std::size_t end_byte = 0;    // where they end, once it has begun
        std::size_t start = 0;       // its start, in code points
        bool begun = false;
        std::size_t cluster_start_byte = 0;
        std::size_t cluster_start_char = 0;
        const auto place = [&](std::size_t end, std::size_t cut) {
            PyObject* span = span_tuple(start, end, cut, with_cut != 0);
            if (span == nullptr) throw std::bad_alloc();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(placed), span);
            ++placed;
            byte = end_byte;
            begun = false;
        };
        try {
            text::for_each_cluster(view, [&](std::string_view cluster) {
                std::size_t code_points = 0;
                for (const char c : cluster) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                const std::size_t cluster_end_byte = cluster_start_byte + cluster.size();
                const std::size_t cluster_end_char = cluster_start_char + code_points;
                while (placed < ids->size()) {
                    if (!begun) {
                        if (byte >= cluster_end_byte) break;  // it begins in a later cluster
                        const TokenId id = (*ids)[placed];
                        start = cluster_start_char;
                        if (static_cast<long>(id) == oov_id) {  // a cluster without an id, whole
                            end_byte = cluster_end_byte;
                        } else {
                            const std::string* bytes = record.lookup.find(id);
                            if (bytes == nullptr) fail(missing_id_message + std::to_string(id));
                            end_byte = byte + bytes->size();
                        }
                        begun = true;
                    }
                    if (end_byte > cluster_end_byte) break;  // it goes on in the next cluster
                    const std::size_t cut = end_byte == cluster_end_byte ? cluster_end_char : cluster_start_char;
                    place(end_byte > byte ? cluster_end_char : start, cut);
                }
                cluster_start_byte = cluster_end_byte;
                cluster_start_char = cluster_end_char;
                if (placed == ids->size()) throw AllPlaced{};
            });
        } catch (const AllPlaced&) {
        }
        // Ids past the text's end (none, for ids of its encoding) end where it ends.
        if (begun) place(cluster_start_char, cluster_start_char);
        while (placed < ids->size()) {
            const std::string* bytes = record.lookup.find((*ids)[placed]);
            if (bytes == nullptr && static_cast<long>((*ids)[placed]) != oov_id) {
                fail(missing_id_message + std::to_string((*ids)[placed]));
            }
            start = cluster_start_char;
            place(cluster_start_char, cluster_start_char);
        }
        return list.release();
    });
}

}  // namespace velkari::tools_binding
