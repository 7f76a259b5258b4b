// Placeholder training call.
#include "train/trainer.hpp"

#include "fault.hpp"

namespace velkari::train {

void train(model::Data& model, const std::string&, bool, const std::string&) {
    model.unicode_lookup.insert_or_assign(std::string(model::oov_key), TokenId{0});
    model.lookup.insert(0, {});
    fail("training is not built yet");
}

}  // namespace velkari::train
