/*
 * Checks what staging writes into a worker directory and what it prints, mostly for first runs and
 * for changes to single files. Each test starts from the fixture's resource tree, alters the tree,
 * the worker directory or the prompt library hook, calls stage(), and compares the returned lines
 * and the files on disk. The hook runs in the middle of staging, so it can observe the
 * half-finished directory or break the run off there. When a test stages several times, files
 * carry over from run to run while the returned lines cover just the latest one. The last test
 * calls create_worker_files() itself, to go through the real prompt library step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/unit/configure/staging_fixture.h"
#include "worker/compose_file.h"

namespace fennrow::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(StagingTest, FirstRunLaysOutTheWorkerDirectoryInOrder) {
  const auto before = snapshot(bundle);
  // All flags start false, so a hook that is not called fails the check after the run.
  bool dirs_ready = false, sources_ready = false, data_absent = false;
  on_prompt_library = [&](const fs::path&) {
    dirs_ready = true;
    for (const char* d : {"configs/litellm_config", "configs/nginx_config", "configs/zorvin",
                          "configs/tp_config", "results", "prompts"})
      dirs_ready = dirs_ready && fs::is_directory(work / d);
    sources_ready = fs::exists(work / "fennrow_worker" / "Dockerfile");
    // Data trees and single files must come after the prompt library step, so that its failure
    // leaves them unwritten.
    data_absent = !fs::exists(work / "murmelo") && !fs::exists(work / "docker-compose.yaml") &&
                  !fs::exists(work / "k3s_manager.py");
  };

  EXPECT_THAT(stage(), ElementsAreArray(full_run_lines()));

  // Fatal on mismatch, because the next line indexes the first call.
  ASSERT_EQ(prompt_library_calls.size(), 1u);
  EXPECT_EQ(prompt_library_calls[0], work / "prompts");
  EXPECT_TRUE(dirs_ready && sources_ready && data_absent);
  for (const char* d : {"configs/litellm_config", "configs/nginx_config", "configs/zorvin",
                        "configs/tp_config", "results", "prompts"})
    EXPECT_TRUE(fs::is_empty(work / d)) << d;
  EXPECT_EQ(slurp(work / "fennrow_worker" / "app" / "tasks.py"), "TASKS = []\n");
  EXPECT_EQ(slurp(work / "murmelo" / "two.wav"), "RIFF2");
  EXPECT_EQ(slurp(work / "kestrune" / "image.png"), "PNG");
  EXPECT_EQ(slurp(work / "chat_template" / "chatml.jinja"), "{{ messages }}");
  EXPECT_EQ(slurp(work / "setup_worker.sh"), "#!/bin/bash\necho setup\n");
  EXPECT_EQ(slurp(work / "k3s_manager.py"), "print('manager')\n");
  // The expected text is filled with the same default settings that stage() uses without an
  // argument.
  EXPECT_EQ(slurp(work / "docker-compose.yaml"), fill_template(DOCKER_COMPOSE_TEMPLATE, settings()));
  EXPECT_EQ(mode_of(work / "docker-compose.yaml"), 0600u);
  // Staging reads the resource tree and never changes it.
  EXPECT_EQ(snapshot(bundle), before);
}

// The links cover a file and a directory by relative target, and a file outside the copied
// directory by absolute target.
TEST_F(StagingTest, CopiesKeepModesAndTimesAndHoldWhatLinksPointTo) {
  fs::path fw = bundle / "fennrow_worker";
  fs::create_symlink("Dockerfile", fw / "Dockerfile.link");
  fs::create_symlink("app", fw / "app.link");
  fs::create_symlink(bundle / "kestrune" / "image.png", fw / "outside.png");
  ::chmod((fw / "app").c_str(), 0750);
  set_times(fw / "sut.py", 1500000000, 1600000000, 123456789);
  set_times(fw / "app", 1500000001, 1600000001);
  // Set after the links were made, since adding an entry to a directory updates its modification
  // time.
  set_times(fw, 1500000002, 1600000002);
  set_times(bundle / "k3s_manager.py", 1500000003, 1600000003);
  ::chmod((bundle / "k3s_manager.py").c_str(), 0700);

  stage();

  fs::path out = work / "fennrow_worker";
  EXPECT_EQ(mode_of(out / "sut.py"), 0751u);
  EXPECT_EQ(mode_of(out / "app"), 0750u);
  EXPECT_EQ(mode_of(work / "setup_worker.sh"), 0755u);
  EXPECT_EQ(mode_of(work / "k3s_manager.py"), 0700u);
  EXPECT_EQ(mtime_of(out / "sut.py").tv_sec, 1600000000);
  EXPECT_EQ(mtime_of(out / "sut.py").tv_nsec, 123456789);
  // Reading a file can advance its access time, so the old value must be noted before the content
  // is copied.
  EXPECT_EQ(atime_of(out / "sut.py").tv_sec, 1500000000);
  EXPECT_EQ(mtime_of(out / "app").tv_sec, 1600000001);
  // Filling a directory changes its modification time, so this holds only if the times are applied
  // after the contents are in place.
  EXPECT_EQ(mtime_of(out).tv_sec, 1600000002);
  EXPECT_EQ(mtime_of(work / "k3s_manager.py").tv_sec, 1600000003);
  // Content alone would not tell a copy from a link, as reading follows links.
  for (const char* link : {"Dockerfile.link", "app.link", "outside.png"})
    EXPECT_FALSE(fs::is_symlink(out / link));
  EXPECT_EQ(slurp(out / "Dockerfile.link"), "FROM python:3.11-slim\n");
  EXPECT_EQ(slurp(out / "app.link" / "tasks.py"), "TASKS = []\n");
  EXPECT_EQ(slurp(out / "outside.png"), "PNG");
}

TEST_F(StagingTest, CountsOnlyTopLevelEntriesWithTheExactEnding) {
  struct Case {
    std::vector<std::string> files;  // a name ending in "/" is a directory
    std::string murmelo_line;
  };
  // In the first case a, b and c count, D.WAV differs in case and sub/ is not searched, which
  // gives 3. In the last, the directory album.wav and the bare name .wav count as well: the ending
  // of the name decides, not the kind of entry, and fs::path::extension() would find no extension
  // in ".wav".
  const Case cases[] = {
      {{"a.wav", "b.wav", "c.wav", "D.WAV", "sub/e.wav", "sub/f.wav"}, "✅ Murmelo files copied: 3 WAV files"},
      {{}, "✅ Murmelo files copied: 0 WAV files"},
      {{"notes.txt", "x.wav.bak", "wav", "x.Wav"}, "✅ Murmelo files copied: 0 WAV files"},
      {{"album.wav/", ".wav", "track.wav"}, "✅ Murmelo files copied: 3 WAV files"},
  };
  for (const Case& c : cases) {
    fs::remove_all(bundle / "murmelo");
    fs::create_directories(bundle / "murmelo");
    for (const std::string& f : c.files) {
      fs::path p = bundle / "murmelo" / f;
      // Creates sub/ for "sub/e.wav". For "album.wav/" the parent path is album.wav itself, so the
      // directory exists already after this step.
      fs::create_directories(p.parent_path());
      if (f.back() == '/')
        fs::create_directories(p);
      else
        spit(p, "x");
    }
    // An empty directory in the tree is reported as copied with a count of 0, whereas a missing
    // one gets a warning.
    fs::remove_all(bundle / "chat_template");
    fs::create_directories(bundle / "chat_template");
    const auto lines = stage();
    EXPECT_THAT(lines, ::testing::Contains(c.murmelo_line));
    EXPECT_THAT(lines, ::testing::Contains("✅ Chat template files copied: 0 jinja templates"));
  }
}

TEST_F(StagingTest, ComposeFileFromTheBundleReplacesTheTemplate) {
  spit(bundle / "docker-compose.yaml", "services: {}\n");
  ::chmod((bundle / "docker-compose.yaml").c_str(), 0644);
  // A compose file that does not match the template is kept when the tree has none of its own;
  // here the tree's file takes precedence and overwrites it.
  spit(work / "docker-compose.yaml", "older\n");
  const auto lines = stage();
  EXPECT_THAT(lines, ::testing::Contains("✅ docker-compose.yaml copied from bundle"));
  EXPECT_THAT(lines,
              ::testing::Not(::testing::Contains("✅ Docker Compose file created from embedded template")));
  EXPECT_EQ(slurp(work / "docker-compose.yaml"), "services: {}\n");
  // A copied file keeps its source's mode; 0600 applies to the one written from the template.
  EXPECT_EQ(mode_of(work / "docker-compose.yaml"), 0644u);
}

// The tool's own compose file follows new settings; one edited by hand is
// kept with a warning.
TEST_F(StagingTest, ComposeFileWrittenFromTheTemplateFollowsNewSettings) {
  const fs::path compose = work / "docker-compose.yaml";
  stage(settings("10.0.0.5", "tok-0001"));
  const std::string first = slurp(compose);
  ASSERT_THAT(first, HasSubstr("HW_TOKEN=tok-0001\n"));

  // The same settings again: nothing to write, nothing said.
  auto lines = stage(settings("10.0.0.5", "tok-0001"));
  // The compose file's line would stand here, before the closing line. Finding the k3s_manager.py
  // line instead shows that nothing was said about it.
  EXPECT_EQ(lines[lines.size() - 2], "✅ k3s_manager.py copied from bundle");
  EXPECT_EQ(slurp(compose), first);

  // Another control plane and token: written again for them, owner only.
  ::chmod(compose.c_str(), 0640);
  // The mode was loosened to 0640 just before, so the 0600 checked below must come from the
  // rewrite and not from the first run.
  lines = stage(settings("10.9.9.9", "tok-9999"));
  EXPECT_EQ(lines[lines.size() - 2], "✅ Docker Compose file rewritten for the new settings");
  EXPECT_EQ(slurp(compose), fill_template(DOCKER_COMPOSE_TEMPLATE, settings("10.9.9.9", "tok-9999")));
  EXPECT_EQ(mode_of(compose), 0600u);

  // Edited by hand: kept as it is, and said so.
  const std::string edited = slurp(compose) + "# the operator's own line\n";
  spit(compose, edited);
  lines = stage(settings("10.1.1.1", "tok-1111"));
  EXPECT_EQ(lines[lines.size() - 2], "⚠️  Warning: kept " + compose.string() +
                                         ": it is not the file written from the template, and it may name an "
                                         "earlier control plane, worker IP or hardware token");
  EXPECT_EQ(slurp(compose), edited);

  // Deleting the kept file is the way back to a generated one: the next run finds none and creates
  // it for its own settings.
  fs::remove(compose);
  EXPECT_THAT(stage(settings("10.9.9.9", "tok-9999")),
              ::testing::Contains("✅ Docker Compose file created from embedded template"));
  EXPECT_THAT(slurp(work / "docker-compose.yaml"), HasSubstr("HW_TOKEN=tok-9999\n"));
  EXPECT_EQ(mode_of(work / "docker-compose.yaml"), 0600u);
}

TEST_F(StagingTest, K3sManagerIsTakenFromTheTopFirstThenFromTheWorkerSources) {
  struct Case {
    bool top;
    bool inner;
    std::string line;
    std::string copied;  // empty: nothing written
  };
  // The contents "top" and "inner" reveal which source was used; with both present the top one
  // wins.
  const Case cases[] = {
      {true, true, "✅ k3s_manager.py copied from bundle", "top"},
      {false, true, "✅ k3s_manager.py copied from bundle", "inner"},
      {true, false, "✅ k3s_manager.py copied from bundle", "top"},
      {false, false, "⚠️  Warning: k3s_manager.py not found in bundle", ""},
  };
  for (const Case& c : cases) {
    fs::remove(bundle / "k3s_manager.py");
    fs::remove(bundle / "fennrow_worker" / "k3s_manager.py");
    // A missing source leaves an earlier copy in place, so without this the last case would find
    // the file of the round before.
    fs::remove(work / "k3s_manager.py");
    if (c.top) spit(bundle / "k3s_manager.py", "top");
    if (c.inner) spit(bundle / "fennrow_worker" / "k3s_manager.py", "inner");
    const auto lines = stage();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.top << c.inner;
    // Exactly one line may mention the file, so falling back to the inner copy must not also print
    // a warning about the top one.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("k3s_manager.py") != std::string::npos; }),
        1);
    if (c.copied.empty()) {
      EXPECT_FALSE(fs::exists(work / "k3s_manager.py"));
    } else {
      EXPECT_EQ(slurp(work / "k3s_manager.py"), c.copied);
    }
  }
}

// The exit request must pass through staging unchanged. What was laid out before the step stays on
// disk; nothing is rolled back.
TEST_F(StagingTest, PromptLibraryFailureEndsStagingBeforeTheDataAndFiles) {
  on_prompt_library = [](const fs::path&) { throw exit_with(1, {"(prompt library failed)"}); };
  try {
    stage();
    FAIL() << "staging went on";
  } catch (const ExitRequest& r) {
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(fs::is_directory(work / "configs" / "tp_config"));
  EXPECT_TRUE(fs::is_directory(work / "results"));
  EXPECT_TRUE(fs::exists(work / "fennrow_worker" / "Dockerfile"));
  for (const char* p :
       {"murmelo", "kestrune", "chat_template", "docker-compose.yaml", "setup_worker.sh", "k3s_manager.py"})
    EXPECT_FALSE(fs::exists(work / p)) << p;
  // The lines carried by the exit request are not printed by staging, so the step's own line
  // remains the last.
  EXPECT_EQ(world.console.lines().back(), "(prompt library step)");
}

TEST_F(StagingTest, WorkerDirectoryThatIsTheBundleDirectoryKeepsItsTree) {
  // The operator may run the tool in the directory it was unpacked in.
  work = bundle;
  // Source and destination are now the same path. Clearing the destination before copying, as a
  // replacement would, would destroy the only copy, so the snapshot must match afterwards.
  const auto before = snapshot(bundle / "fennrow_worker");
  const auto lines = stage();
  EXPECT_THAT(lines,
              ::testing::Contains("✅ Worker files extracted to " + (bundle / "fennrow_worker").string()));
  EXPECT_THAT(lines, ::testing::Contains("✅ Murmelo files copied: 2 WAV files"));
  EXPECT_EQ(snapshot(bundle / "fennrow_worker"), before);
  EXPECT_EQ(slurp(bundle / "murmelo" / "one.wav"), "RIFF1");
  EXPECT_EQ(slurp(bundle / "k3s_manager.py"), "print('manager')\n");
  // The tree holds no compose file, so the one made from the template lands beside the sources.
  EXPECT_EQ(mode_of(bundle / "docker-compose.yaml"), 0600u);
}

TEST_F(StagingTest, RealPromptLibraryStepLeavesAnExistingLibraryAlone) {
  fs::create_directories(work / "prompts");
  spit(work / "prompts" / "prompt-library.jsonl", "{}\n");
  // stage() is bypassed here, so output from before the call is cleared by hand.
  world.console.output.clear();
  create_worker_files(world.ctx, paths(), settings());
  auto expected = full_run_lines();
  // Index 3 is the place of the prompt library line, where the real step's message replaces the
  // recorded one.
  expected[3] = "✅ Prompt library already exists at " + (work / "prompts" / "prompt-library.jsonl").string();
  EXPECT_THAT(world.console.lines(), ElementsAreArray(expected));
  // With the library already present, the step must not send a request at all.
  EXPECT_THAT(world.http.requests, IsEmpty());
  EXPECT_EQ(slurp(work / "prompts" / "prompt-library.jsonl"), "{}\n");
}

}  // namespace
}  // namespace fennrow::testing
