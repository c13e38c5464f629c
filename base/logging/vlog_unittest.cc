/*
 * Checks verbose-logging control: whole-text glob matching, parsing of a comma-separated
 * "pattern=level" list into ordered patterns, the per-file level taken from those patterns or from
 * the minimum log level, and reading the settings from the command line. VlogSettings keeps a
 * pointer to the caller's minimum level and reads it again at each lookup. It also writes the
 * level given by `v` through that pointer. The command-line tests run in child processes, so the
 * settings they install never reach this process.
 */
#include "base/logging/vlog.h"

#include <climits>
#include <cstdlib>
#include <iterator>
#include <string>

#include "base/process/process_command_line.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(VlogPatternMatchesTest, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  // "?" takes exactly one character and "*" may take none. So "a**b" matches "ab", but "a?*b"
  // needs at least three characters and fails on it.
  const Case cases[] = {
      {"", "", true},
      {"", "*", true},
      {"", "?", false},
      {"a", "", false},
      {"node_controller", "node_controller", true},
      {"node_controller", "Node_controller", false},
      {"node_controller", "node*", true},
      {"node", "node*", true},
      {"node_controller", "*controller", true},
      {"node_controller", "*cont*ler", true},
      {"node_controller", "n?de*", true},
      {"node_controller", "node", false},
      {"node_controller", "*node", false},
      {"abcabd", "*abd", true},
      {"aaab", "*a?b", true},
      {"aab", "a*ab*", true},
      {"ab", "a**b", true},
      {"ab", "a?*b", false},
      // Either separator matches either separator.
      {"foo\\bar_baz.cc", "foo/bar*", true},
      {"foo/bar_baz.cc", "foo\\bar*", true},
      {"foo/bar_baz.cc", "foo?bar*", true},
      {"foo_bar_baz.cc", "foo/bar*", false},
      // The whole text must match: no implicit leading "*".
      {"..\\..\\foo\\bar_baz.cc", "foo/bar*", false},
      {"..\\..\\foo\\bar_baz.cc", "*foo/bar*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VlogPatternMatches(c.text, c.pattern), c.matches)
        << "text " << c.text << " pattern " << c.pattern;
  }
}

TEST(VlogSettingsTest, ParsesPatternsInOrder) {
  int32_t min_level = 0;
  // The string splits into eight pieces at the commas, and surrounding spaces are trimmed from
  // each. The two trailing empty pieces add nothing, while "bare" still adds an empty pattern,
  // which leaves six patterns. "99999999999" overflows and is clamped to INT_MAX. The empty `v`
  // leaves `min_level` untouched.
  const VlogSettings settings("", "node*=2, foo/bar*=3,bare, a\\b==4 ,x=12y,big=99999999999,,",
                              &min_level);
  struct Expected {
    const char* pattern;
    int level;
    VlogMatchTarget target;
  };
  const Expected expected[] = {
      {"node*", 2, kMatchModule},
      {"foo/bar*", 3, kMatchFile},
      // A piece without "=" gives an empty pattern of level 0.
      {"", 0, kMatchModule},
      // A run of "=" separates; a backslash makes it a path pattern.
      {"a\\b", 4, kMatchFile},
      // Values that are not wholly numbers keep what was parsed of them.
      {"x", 12, kMatchModule},
      {"big", INT_MAX, kMatchModule},
  };
  ASSERT_EQ(settings.patterns().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(settings.patterns()[i].pattern, expected[i].pattern) << i;
    EXPECT_EQ(settings.patterns()[i].level, expected[i].level) << i;
    EXPECT_EQ(settings.patterns()[i].match_target, expected[i].target) << i;
  }
  EXPECT_EQ(min_level, 0);
}

TEST(VlogSettingsTest, VSetsMinimumLevelOnlyWhenWhollyANumber) {
  struct Case {
    const char* v;
    int32_t min_level_after;
  };
  // A wholly numeric `v` stores its negation: "2" becomes -2 and "-1" becomes 1. Any other text,
  // including "" and " 2", leaves the starting 7.
  const Case cases[] = {
      {"2", -2}, {"0", 0}, {"-1", 1}, {"2x", 7}, {"", 7}, {" 2", 7}, {"x", 7},
  };
  for (const Case& c : cases) {
    int32_t min_level = 7;
    const VlogSettings settings(c.v, "", &min_level);
    EXPECT_EQ(min_level, c.min_level_after) << "v=" << c.v;
    // With no patterns, a file's level is the negated minimum log level, so the untouched 7 gives
    // -7.
    EXPECT_EQ(settings.LevelForFile("any.cc"), -c.min_level_after) << "v=" << c.v;
  }
}

TEST(VlogSettingsTest, LevelForFile) {
  int32_t min_level = -1;
  // The minimum level is -1, so a file matching no pattern gets level 1.
  const VlogSettings settings("", "node*=2, foo/bar*=3", &min_level);
  struct Case {
    const char* file;
    int level;
  };
  // Module patterns such as "node*" are tested against the file's name alone, so directories,
  // backslash separators, an "-inl" suffix or several dots still match. Path patterns must match
  // the whole path.
  const Case cases[] = {
      {"node_controller.cc", 2},
      {"..\\..\\quib\\core\\node_controller.cc", 2},
      {"quib/core/node_channel-inl.h", 2},
      {"node_channel.x.y", 2},
      {"foo\\bar_baz.cc", 3},
      {"foo/bar_baz.h", 3},
      // A path pattern is compared with the whole path.
      {"..\\..\\foo\\bar_baz.cc", 1},
      {"bar_baz.cc", 1},
      {"other.cc", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(settings.LevelForFile(c.file), c.level) << c.file;

  // The minimum level is read at each call.
  min_level = -4;
  EXPECT_EQ(settings.LevelForFile("other.cc"), 4);
}

TEST(VlogSettingsTest, ModuleNameDropsExtensionAndInlSuffix) {
  int32_t min_level = 0;
  // "=6" gives an empty pattern of level 6, and "queue-INL=7" gives a separate module pattern.
  const VlogSettings settings("", "queue=5,=6,queue-INL=7", &min_level);
  struct Case {
    const char* file;
    int level;
  };
  const Case cases[] = {
      {"a/queue.cc", 5},
      {"a/queue-inl.h", 5},
      {"a/queue", 5},
      // Case-sensitive suffix.
      {"a/queue-INL.h", 7},
      // The empty pattern matches only an empty module name.
      {"a/.cc", 6},
      {"a/b.cc", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(settings.LevelForFile(c.file), c.level) << c.file;
}

TEST(VlogSettingsTest, EarlierPatternWins) {
  int32_t min_level = 0;
  const VlogSettings settings("", "node*=1,node_controller=4", &min_level);
  // Both patterns match "node_controller". The one listed first supplies the level, so the result
  // is 1 and not 4.
  EXPECT_EQ(settings.LevelForFile("node_controller.cc"), 1);
}

TEST(GetVlogLevelTest, WithoutSettingsFollowsMinimumLevel) {
  // Installed settings would decide the level, so the test runs only without them. It restores
  // `g_min_log_level` at the end because that value is process-wide.
  if (internal::g_vlog_settings.load() != nullptr) GTEST_SKIP() << "settings installed";
  const int32_t saved = internal::g_min_log_level;
  const struct {
    int32_t min_level;
    int vlog_level;
  } cases[] = {{0, 0}, {1, -1}, {3, -1}, {-2, 2}};
  for (const auto& c : cases) {
    internal::g_min_log_level = c.min_level;
    // The length passed is sizeof of the literal, which counts its terminating null.
    EXPECT_EQ(GetVlogLevel(__FILE__, sizeof(__FILE__)), c.vlog_level);
  }
  internal::g_min_log_level = saved;
}

// In a child: the process command line, switches added, read into settings.
int VlogLevelAfterInit(const wchar_t* vmodule, const wchar_t* second_vmodule) {
  ProcessCommandLine::Init();
  ProcessCommandLine* command_line = ProcessCommandLine::ForCurrentProcess();
  command_line->AppendSwitch("vmodule", vmodule);
  // The second call below adds "probe=5" and reads the settings again. The level returned shows
  // whether the first settings were kept.
  InitVlogFromCommandLine();
  command_line->AppendSwitch("vmodule", second_vmodule);
  InitVlogFromCommandLine();
  return GetVlogLevel("dir/probe.cc", sizeof("dir/probe.cc"));
}

TEST(InitVlogFromCommandLineTest, FirstSettingsStay) {
  // The child's exit code carries the level of "dir/probe.cc". An exit code of 3 means the
  // settings from the first call stayed in place.
  EXPECT_EXIT_CODE(std::exit(VlogLevelAfterInit(L"probe=3", L"probe=5")), 3u);
}

TEST(InitVlogFromCommandLineTest, NothingWithoutSwitches) {
  // With no switches, the child exits with 9 only if no settings were installed, and with 1
  // otherwise.
  EXPECT_EXIT_CODE(
      {
        ProcessCommandLine::Init();
        InitVlogFromCommandLine();
        std::exit(internal::g_vlog_settings.load() == nullptr ? 9 : 1);
      },
      9u);
}

}  // namespace
}  // namespace base
