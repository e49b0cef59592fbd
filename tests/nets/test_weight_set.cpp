// The network base (WeightSet): strict loading, declaration faults, device moves, on a
// tiny network declared here, and the file entry on a fixture checkpoint.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <ATen/ATen.h>

#include "core/errors.h"
#include "nets/conv_tdf.h"
#include "nets/mdx_layers.h"
#include "nets/weight_set.h"

namespace fs = std::filesystem;
using namespace snx::nets;
using namespace snx::nets::detail;

namespace {

// A convolution with a folded batch norm, then a frequency-wise linear layer; a stored
// "window" may come along.
class TinyNet final : public WeightSet {
public:
    TinyNet()
        : WeightSet("Tiny"),
          conv(*this, "enc.0", {.in = 2, .out = 3, .kh = 3, .kw = 3, .pad_h = 1, .pad_w = 1,
                                .has_bias = true}),
          norm(*this, "enc.1", NormKind::batch, 3),
          lin(*this, "tdf.0", 4, 2, false) {
        conv.fold(norm);
        allow("window", {8});
    }

    at::Tensor forward(const at::Tensor& x) const {
        const ForwardPass pass = begin_forward("forward");
        return lin(at::relu(conv(x))).contiguous();
    }

    Conv conv;
    Norm norm;
    FreqLinear lin;
};

NamedTensors tiny_weights() {
    at::manual_seed(7);
    return {{"enc.0.weight", at::randn({3, 2, 3, 3})},
            {"enc.0.bias", at::randn({3})},
            {"enc.1.weight", at::randn({3})},
            {"enc.1.bias", at::randn({3})},
            {"enc.1.running_mean", at::randn({3})},
            {"enc.1.running_var", at::rand({3}) + 0.5},
            {"enc.1.num_batches_tracked", at::zeros({}, at::kLong)},
            {"tdf.0.weight", at::randn({2, 4})}};
}

void set(NamedTensors& w, const std::string& name, at::Tensor t) {
    for (auto& [n, v] : w)
        if (n == name) v = t;
}

void drop(NamedTensors& w, const std::string& name) {
    std::erase_if(w, [&](const auto& e) { return e.first == name; });
}

template <class E, class F>
std::string message_of(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace

// Layers keep their addresses in the network: a network with member layers cannot be
// moved, one that keeps them on the heap can.
static_assert(!std::is_move_constructible_v<TinyNet>);
static_assert(std::is_move_constructible_v<ConvTDFNet>);

TEST(WeightSet, StrictLoadingNamesTheFileAndTheParameter) {
    struct Case {
        const char* what;
        std::function<void(NamedTensors&)> change;
        const char* expect;  // in the message; null: loads
    };
    const std::vector<Case> cases{
        {"complete", [](NamedTensors&) {}, nullptr},
        {"allowed extra present", [](NamedTensors& w) { w.push_back({"window", at::ones({8})}); },
         nullptr},
        {"counter absent", [](NamedTensors& w) { drop(w, "enc.1.num_batches_tracked"); }, nullptr},
        {"double precision", [](NamedTensors& w) {
             for (auto& e : w) if (e.second.is_floating_point()) e.second = e.second.to(at::kDouble);
         }, nullptr},
        {"missing", [](NamedTensors& w) { drop(w, "enc.1.running_var"); },
         "missing parameter \"enc.1.running_var\""},
        {"surplus", [](NamedTensors& w) { w.push_back({"enc.2.weight", at::ones({3})}); },
         "unexpected parameter \"enc.2.weight\""},
        {"mis-shaped", [](NamedTensors& w) { set(w, "tdf.0.weight", at::ones({4, 2})); },
         "\"tdf.0.weight\" has shape [4, 2], expected [2, 4]"},
        {"mis-shaped extra", [](NamedTensors& w) { w.push_back({"window", at::ones({9})}); },
         "\"window\" has shape [9], expected [8]"},
        {"twice", [](NamedTensors& w) { w.push_back({"enc.0.bias", at::ones({3})}); },
         "\"enc.0.bias\" appears twice"},
        {"integer weights", [](NamedTensors& w) { set(w, "enc.0.bias", at::ones({3}, at::kInt)); },
         "\"enc.0.bias\" is not a floating-point tensor"},
    };
    const NamedTensors good = tiny_weights();
    const at::Tensor x = at::randn({1, 2, 4, 5});
    TinyNet reference;
    reference.load_state_dict(good, "good.pth");
    const at::Tensor want = reference.forward(x);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NamedTensors w = good;
        c.change(w);
        TinyNet net;
        if (!c.expect) {
            net.load_state_dict(w, "tiny.pth");
            EXPECT_TRUE(net.loaded());
            EXPECT_TRUE(at::equal(net.forward(x), want));
            continue;
        }
        const std::string msg =
            message_of<snx::ModelFileError>([&] { net.load_state_dict(w, "tiny.pth"); });
        EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
        EXPECT_EQ(msg.rfind("tiny.pth", 0), 0u) << msg;
        EXPECT_FALSE(net.loaded());
        EXPECT_NE(message_of<snx::ModelFileError>([&] { net.forward(x); })
                      .find("Tiny network used before its weights were loaded"),
                  std::string::npos);
    }
    // A failed reload leaves the weights in force as they were.
    NamedTensors bad = good;
    drop(bad, "tdf.0.weight");
    EXPECT_THROW(reference.load_state_dict(bad, "bad.pth"), snx::ModelFileError);
    ASSERT_TRUE(reference.loaded());
    EXPECT_TRUE(at::equal(reference.forward(x), want));
}

TEST(WeightSet, DeclarationFaultsAreCaught) {
    // A layer that declares a tensor its prepare() never reads.
    struct Forgetful final : Layer {
        explicit Forgetful(WeightSet& net) : Layer(net, "head") {
            expect(net, "weight", {2});
            expect(net, "bias", {2});
        }
        void prepare(const Prep& p) override {
            weight = p.get(name + ".weight").to(p.device);
            p.keep(weight);
        }
        at::Tensor weight;
    };
    struct ForgetfulNet final : WeightSet {
        ForgetfulNet() : WeightSet("Forgetful"), head(*this) {}
        Forgetful head;
    };
    ForgetfulNet forgetful;
    const std::string msg = message_of<std::logic_error>([&] {
        forgetful.load_state_dict({{"head.weight", at::ones({2})}, {"head.bias", at::ones({2})}},
                                  "head.pth");
    });
    EXPECT_NE(msg.find("\"head.bias\""), std::string::npos) << msg;

    // Two layers under one prefix (an index that did not advance).
    struct TwiceNet final : WeightSet {
        TwiceNet()
            : WeightSet("Twice"),
              a(*this, "blocks.0", 4, 4, true),
              b(*this, "blocks.0", 4, 4, true) {}
        FreqLinear a, b;
    };
    EXPECT_NE(message_of<std::logic_error>([] { TwiceNet{}; }).find("\"blocks.0.weight\""),
              std::string::npos);
}

TEST(WeightSet, DeviceMovesTakeEveryPreparedTensor) {
    const at::Device meta("meta");
    // Moved after loading: the tensors the layers use follow, with their shapes.
    TinyNet after;
    after.load_state_dict(tiny_weights(), "tiny.pth");
    const auto conv_shape = after.conv.weight.sizes().vec();
    after.to(meta);
    EXPECT_EQ(after.device(), meta);
    EXPECT_TRUE(after.conv.weight.is_meta());
    EXPECT_EQ(after.conv.weight.sizes().vec(), conv_shape);
    EXPECT_TRUE(after.norm.scale.is_meta());
    EXPECT_TRUE(after.lin.weight.is_meta());
    // Moved before loading: prepared on the device directly.
    TinyNet before;
    before.to(meta);
    before.load_state_dict(tiny_weights(), "tiny.pth");
    for (const TinyNet* net : {&after, &before}) {
        EXPECT_GT(net->prepared_tensors(), 0u);
        net->for_each_prepared([](const at::Tensor& t) { EXPECT_TRUE(t.is_meta()); });
    }
}

TEST(WeightSet, FileEntryTakesTheStateDictOfACheckpoint) {
    // load(path) reads the "state_dict" inside a training checkpoint; the result is the
    // network from_checkpoint() builds.
    const fs::path ckpt = fs::path(SONARIS_FIXTURES) / "nets" / "convtdf_rmsprop_bn8.ckpt";
    ConvTDFNet net(read_conv_tdf_checkpoint(ckpt).params);
    net.load(ckpt);
    ConvTDFNet ref = ConvTDFNet::from_checkpoint(ckpt);
    const at::Tensor x = at::randn({1, 4, 32, 16});
    EXPECT_TRUE(at::equal(net.forward(x), ref.forward(x)));
    // The file of another network: the message names the file and a parameter.
    TinyNet tiny;
    const std::string msg = message_of<snx::ModelFileError>([&] { tiny.load(ckpt); });
    EXPECT_EQ(msg.rfind(ckpt.string() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("parameter \""), std::string::npos) << msg;
}
