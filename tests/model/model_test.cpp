// The module against the reference model: a short, fixed-seed pass of seeded sequences
// (`make soak` runs long ones).
#include <gtest/gtest.h>

#include "tests/model/sequence.hpp"

namespace tarvik::model {
namespace {

TEST(ModelTest, EveryExportOfTheTableIsModelled) {
  RegistryModel model;
  for (const std::string& name : export_names()) EXPECT_TRUE(model.handles(name)) << name;
}

TEST(ModelTest, FixedSeedSequencesAgree) {
  // Two sequences of every profile, the first ones from a fixed seed on.
  int runs[kProfiles] = {};
  for (std::uint64_t seed = 20261220; seed < 20261220 + 200; ++seed) {
    Sequence sequence = generate(seed, 200);
    int& done = runs[static_cast<int>(sequence.profile)];
    if (done == 2) continue;
    ++done;
    EXPECT_EQ(check(sequence), "");
  }
  for (int profile = 0; profile < kProfiles; ++profile) EXPECT_EQ(runs[profile], 2) << "profile " << profile;
}

// The comparison can fail, and the shrinker finds the one step that matters: a model that
// forgets the event of `set_manager` disagrees, and the shortest failing sequence is that call.
TEST(ModelTest, ADisagreementIsFoundAndShrunk) {
  std::vector<Step> steps = generate(7, 60).steps;
  Step set_manager;
  set_manager.export_index = 13;
  ASSERT_EQ(export_names()[set_manager.export_index], "set_manager");
  steps.insert(steps.begin() + 30, set_manager);
  RunOptions options;
  options.perturb = [](const std::string& name, Expected& expected) {
    if (name == "set_manager") expected.events.clear();
  };
  std::optional<Failure> failure = run(steps, options);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->what.find("event count differs"), std::string::npos) << failure->what;
  std::vector<Step> shortest = shrink(steps, options);
  ASSERT_EQ(shortest.size(), 1u) << describe(shortest);
  EXPECT_EQ(export_names()[shortest[0].export_index], "set_manager");
}

}  // namespace
}  // namespace tarvik::model
