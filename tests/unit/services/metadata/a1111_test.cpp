/*
 * Checks how A1111 generation text is split into a prompt, a negative prompt and a line of
 * settings. The cases fix an order: the negative prompt marker divides the text first, and the
 * settings line is then looked for only in what follows it. Values that cannot be read are left
 * absent without spoiling the rest of the result. A table compares whole GenerationMetadata
 * values, and separate tests cover not-a-number, which cannot be compared that way, and the PNG
 * keyword that announces such text.
 */
#include "services/metadata/a1111.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmarsh::services::metadata;

namespace {

// Fields that a row does not name in expected stay at their defaults, so a row also fails when the
// parser fills in something it should have left absent.
struct A1111Case {
  const char* name;
  std::string text;
  GenerationMetadata expected;
};

const std::string SETTINGS = "Steps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Size: 512x512, Model: dreamshaper";

// The result for a text without marker or settings: the prompt is present even when it is the
// empty string, and the source format is set all the same.
GenerationMetadata with_prompt(std::string prompt) {
  return GenerationMetadata{.prompt = std::move(prompt), .source_format = "a1111"};
}

}  // namespace

// An empty value and an absent one differ here. A text ending in the marker gives a negative
// prompt of "", while a text without the marker gives none.
TEST(A1111Parameters, ReadsPromptNegativePromptAndSettings) {
  // Some rows sit on a limit. Steps of 2147483648 are one above the 32-bit maximum and become
  // absent, not clamped, while -2147483648 still fits. In the fallback row the name before the
  // colon has 21 characters in the third line, which fails, and 19 in the fourth, which passes. A
  // value runs to the next comma even across a line break, so "Seed: 1234\nVersion: 1, x" yields
  // "1234\nVersion: 1", which is no seed. With no comma left, the value stops at the line end and
  // the seed is 1234.
  const std::vector<A1111Case> cases = {
      {"the usual three lines", "a cat, masterpiece\nNegative prompt: blurry\n" + SETTINGS,
       {.prompt = "a cat, masterpiece",
        .negative_prompt = "blurry",
        .model_name = "dreamshaper",
        .sampler = "Euler a",
        .seed = "1234",
        .steps = 20,
        .cfg_scale = 7.0,
        .source_format = "a1111"}},
      {"no negative prompt", "  a dog \n" + SETTINGS,
       {.prompt = "a dog",
        .model_name = "dreamshaper",
        .sampler = "Euler a",
        .seed = "1234",
        .steps = 20,
        .cfg_scale = 7.0,
        .source_format = "a1111"}},
      {"settings on the first line are no settings line", SETTINGS, with_prompt(SETTINGS)},
      {"no space after Steps: finds the line but not the key", "p\nSteps:20, Sampler: DDIM",
       {.prompt = "p", .sampler = "DDIM", .source_format = "a1111"}},
      {"white space before the digits of Steps", "p\nSteps: \t 20, Seed: 5",
       {.prompt = "p", .seed = "5", .steps = 20, .source_format = "a1111"}},
      {"Steps: followed by a word is passed over for the later line", "p\nSteps: many\nSteps: 3, Seed: 9",
       {.prompt = "p\nSteps: many", .seed = "9", .steps = 3, .source_format = "a1111"}},
      {"a seed of -1 is absent", "p\nSteps: 20, Seed: -1", {.prompt = "p", .steps = 20, .source_format = "a1111"}},
      {"a seed with letters is absent", "p\nSteps: 20, Seed: 123abc",
       {.prompt = "p", .steps = 20, .source_format = "a1111"}},
      {"steps with a plus sign", "p\nSteps: +30", {.prompt = "p", .steps = 30, .source_format = "a1111"}},
      {"steps with a fraction are absent", "p\nSteps: 2.5, Seed: 1",
       {.prompt = "p", .seed = "1", .source_format = "a1111"}},
      {"steps beyond 32 bits are absent", "p\nSteps: 2147483648, Seed: 1",
       {.prompt = "p", .seed = "1", .source_format = "a1111"}},
      {"negative steps at the bottom of the range", "p\nSteps: -2147483648",
       {.prompt = "p", .steps = -2147483648, .source_format = "a1111"}},
      {"Model hash is not Model", "p\nSteps: 1, Model hash: 1a2b3c, Model: dreamshaper",
       {.prompt = "p", .model_name = "dreamshaper", .steps = 1, .source_format = "a1111"}},
      {"a key given twice takes its first value", "p\nSteps: 1, Sampler: A, Sampler: B",
       {.prompt = "p", .sampler = "A", .steps = 1, .source_format = "a1111"}},
      {"the fallback settings line", "p\nSize: 512x512, Steps: 20",
       {.prompt = "p", .steps = 20, .source_format = "a1111"}},
      {"the fallback needs a capital, plain characters and a colon within 20 bytes",
       "p\nsize: 1, Steps: 1\nA-b: 2, Steps: 2\nAbcdefghijklmnopqrstu: 3, Steps: 3\nAbcdefghij_klmn 123: 4, Steps: 4",
       {.prompt = "p\nsize: 1, Steps: 1\nA-b: 2, Steps: 2\nAbcdefghijklmnopqrstu: 3, Steps: 3",
        .steps = 4,
        .source_format = "a1111"}},
      {"the seed runs into the next line when a comma follows there", "p\nSteps: 20, Seed: 1234\nVersion: 1, x",
       {.prompt = "p", .steps = 20, .source_format = "a1111"}},
      {"without any later comma the value ends at the line", "p\nSteps: 20, Seed: 1234\nVersion: 1",
       {.prompt = "p", .seed = "1234", .steps = 20, .source_format = "a1111"}},
      {"the marker in the middle of a line", "a cat Negative prompt: dog\n" + SETTINGS,
       {.prompt = "a cat",
        .negative_prompt = "dog",
        .model_name = "dreamshaper",
        .sampler = "Euler a",
        .seed = "1234",
        .steps = 20,
        .cfg_scale = 7.0,
        .source_format = "a1111"}},
      {"a later marker stays in the negative prompt", "p\nNegative prompt: a Negative prompt: b",
       {.prompt = "p", .negative_prompt = "a Negative prompt: b", .source_format = "a1111"}},
      {"a text ending in the marker", "p\nNegative prompt:",
       {.prompt = "p", .negative_prompt = "", .source_format = "a1111"}},
      {"settings are looked for only after the marker", "p\nSteps: 1\nNegative prompt: n",
       {.prompt = "p\nSteps: 1", .negative_prompt = "n", .source_format = "a1111"}},
      {"an empty text", "", with_prompt("")},
      {"Unicode white space is trimmed", "\xE3\x80\x80prompt\xC2\xA0\nNegative prompt:\xE2\x80\x83neg\n",
       {.prompt = "prompt", .negative_prompt = "neg", .source_format = "a1111"}},
      {"values are trimmed and empty values are absent", "p\nSteps: 7 , Sampler:  , Model: m ",
       {.prompt = "p", .model_name = "m", .steps = 7, .source_format = "a1111"}},
      {"CFG scale forms", "p\nSteps: 1, CFG scale: +7.5e-1",
       {.prompt = "p", .steps = 1, .cfg_scale = 0.75, .source_format = "a1111"}},
      {"CFG scale that is no number", "p\nSteps: 1, CFG scale: 7x",
       {.prompt = "p", .steps = 1, .source_format = "a1111"}},
      {"CFG scale with hexadecimal digits", "p\nSteps: 1, CFG scale: 0x10",
       {.prompt = "p", .steps = 1, .source_format = "a1111"}},
      {"CFG scale beyond the double range", "p\nSteps: 1, CFG scale: -1e400",
       {.prompt = "p", .steps = 1, .cfg_scale = -INFINITY, .source_format = "a1111"}},
      {"CFG scale below the double range", "p\nSteps: 1, CFG scale: 0.00001e-400",
       {.prompt = "p", .steps = 1, .cfg_scale = 0.0, .source_format = "a1111"}},
      {"CFG scale of Infinity", "p\nSteps: 1, CFG scale: Infinity",
       {.prompt = "p", .steps = 1, .cfg_scale = INFINITY, .source_format = "a1111"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_a1111_parameters(c.text), c.expected);
  }
}

// NaN is unequal to itself, so a row in the table above would fail even with a correct result. The
// value is tested with isnan instead.
TEST(A1111Parameters, CfgScaleAcceptsNotANumberInAnyCase) {
  for (const char* word : {"nan", "NaN", "NAN"}) {
    const auto metadata = parse_a1111_parameters(std::string("p\nSteps: 1, CFG scale: ") + word);
    // An assertion that ends the test is needed here, because the next line dereferences the
    // optional.
    ASSERT_TRUE(metadata.cfg_scale.has_value()) << word;
    EXPECT_TRUE(std::isnan(*metadata.cfg_scale));
  }
  // Only the bare word is accepted. The form with parentheses, which strtod would take, leaves the
  // field absent.
  EXPECT_FALSE(parse_a1111_parameters("p\nSteps: 1, CFG scale: nan(1)").cfg_scale.has_value());
  // A number needs at least one digit, on either side of the point: ".5" and "5." are read, a lone
  // "." is not.
  EXPECT_FALSE(parse_a1111_parameters("p\nSteps: 1, CFG scale: .").cfg_scale.has_value());
  EXPECT_EQ(parse_a1111_parameters("p\nSteps: 1, CFG scale: .5").cfg_scale, 0.5);
  EXPECT_EQ(parse_a1111_parameters("p\nSteps: 1, CFG scale: 5.").cfg_scale, 5.0);
}

TEST(A1111Parameters, OnlyTheParametersKeywordCounts) {
  // The presence of the key decides, not its value, so an empty text still counts as A1111
  // parameters.
  EXPECT_TRUE(has_a1111_parameters(PngTextMap{{"parameters", ""}}));
  // The keyword is compared with its case, and the ComfyUI keyword "prompt" does not stand in for
  // it.
  EXPECT_FALSE(has_a1111_parameters(PngTextMap{{"Parameters", "x"}, {"prompt", "x"}}));
}
