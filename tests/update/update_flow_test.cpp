/*
 * Runs update attempts from the manifest request to the start of an installer and checks outcomes,
 * error texts, dialogs and requests. A test usually signs a package with publishPackage(), builds
 * a manifest around that signature, hands both to the server with serve(), and calls run_update()
 * with scripted fakes. The later tests use BackgroundUpdate and LauncherAfterClosing, where the
 * order matters: the program has to close before an installer may start. Keys and server are
 * shared by the suite, while directories, configuration and fixture fakes are new for each test.
 */
#include "update/update_flow.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "fakes.hpp"
#include "support.hpp"
#include "ulmaren/build_settings.hpp"
#include "update/dialog_texts.hpp"

namespace ulmaren::update {
namespace {

namespace fs = std::filesystem;
using platform::DialogAnswer;
using testing::RecordingDialogs;
using testing::RecordingLauncher;
using Route = testing::HttpsTestServer::Route;

// The trailing space belongs to the title, which is compared exactly.
constexpr const char* kOfferTitle = "A new version of Ulmaren is available! ";
// Put in front of a body to make a package count as a Windows Installer package. No byte in it is
// zero, so building a std::string from the pointer keeps all eight.
constexpr const char* kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The whole attempt against a real HTTPS server on loopback, real minisign
// signatures and real archives; only the dialogs and the installer start are
// recording fakes.
class UpdateFlowTest : public ::testing::Test {
 protected:
  // Made once for the suite because this runs outside commands and starts a server process. The
  // directory comes first, since both key pairs are created inside it.
  static void SetUpTestSuite() {
    keys_ = new testing::ScratchDir();
    key_ = new testing::MinisignKey(testing::makeMinisignKey(keys_->path(), "release"));
    other_key_ = new testing::MinisignKey(testing::makeMinisignKey(keys_->path(), "other"));
    server_ = new testing::HttpsTestServer();
  }
  static void TearDownTestSuite() {
    // The key directory goes last, after the objects that were made from it.
    delete server_;
    delete key_;
    delete other_key_;
    delete keys_;
  }

  void SetUp() override {
    // The server outlives a single test, so its request log has to be emptied for the counts to
    // hold. Its routes are left alone: a test that uses the server sets its own.
    server_->clearRequests();
    fs::create_directories(work_ / "temp");
    config_.endpoint_template = server_->url("/updates/latest.json");
    config_.current_version = "1.0.3";
    config_.public_key = key_->public_base64;
    config_.product_name = "Ulmaren";
    config_.http.ca_bundle = server_->ca_file();
    // The arguments include a space and embedded quotes so that the installer tests can tell
    // correct quoting from plain joining.
    config_.program = ProgramInfo{
        "/opt/ulmaren/ulmaren.exe", {"--profile", "a b", "say \"hi\""}, std::string("C:\\Windows")};
    config_.temp_parent = work_ / "temp";
  }

  // Puts `bytes` on the server as the package and returns the base64 of its
  // signature by `key`.
  std::string publishPackage(const std::string& bytes, const testing::MinisignKey& key,
                             bool legacy = false) {
    // Each call overwrites the same file, so after several calls the file holds the last package
    // while the earlier signatures remain usable. The bytes are served only once serve() has set
    // the routes.
    fs::path file = work_ / "package.bin";
    testing::write_file(file, bytes);
    std::string signature = testing::signFile(key, file, legacy);
    return testing::base64(signature);
  }

  void serve(const nlohmann::json& manifest, Route package = Route{}) {
    // A route with neither a body nor a file gets the last published package. A test that wants
    // other bytes or an error page passes a non-empty body, which is left as it is.
    if (package.body.empty() && !package.body_file) package.body_file = work_ / "package.bin";
    server_->setRoutes({{"/updates/latest.json", Route{200, manifest.dump(), {}, {}, {}}},
                        {"/download/package", package}});
  }

  nlohmann::json manifestFor(const std::string& version, const std::string& signature) {
    // The address matches the package route set by serve(). The signature is inserted unchecked,
    // so tests that stop before the download can pass a dummy such as "x".
    return {{"version", version},
            {"notes", "Quieter noise gate"},
            {"pub_date", "2026-01-02T03:04:05Z"},
            {"url", server_->url("/download/package")},
            {"signature", signature}};
  }

  std::vector<std::string> requestedPaths() {
    // In the order of arrival; a list with just the manifest's path shows that no package was
    // downloaded.
    std::vector<std::string> paths;
    for (const auto& r : server_->requests()) paths.push_back(r["path"]);
    return paths;
  }

  Result<UpdateOutcome> runOnce() {
    // Uses the fixture's dialogs, whose answers are used up across calls within one test. Tests
    // that loop over attempts which ask something bring their own dialogs.
    return run_update(config_, UpdateServices{dialogs_, launcher_});
  }

  testing::ScratchDir work_;
  UpdateConfig config_;
  // The first Yes accepts the offer, the second would accept a restart; further questions get No
  // from the fake.
  RecordingDialogs dialogs_{{DialogAnswer::kYes, DialogAnswer::kYes}};
  RecordingLauncher launcher_;

  static testing::ScratchDir* keys_;
  static testing::MinisignKey* key_;
  static testing::MinisignKey* other_key_;
  static testing::HttpsTestServer* server_;
};

testing::ScratchDir* UpdateFlowTest::keys_ = nullptr;
testing::MinisignKey* UpdateFlowTest::key_ = nullptr;
testing::MinisignKey* UpdateFlowTest::other_key_ = nullptr;
testing::HttpsTestServer* UpdateFlowTest::server_ = nullptr;

TEST_F(UpdateFlowTest, NothingHappensWithoutANewerVersion) {
  // A 204 carries no manifest and gives kNoUpdate, the other cases give kUpToDate. In semantic
  // versioning 1.0.3-beta ranks below 1.0.3 and build metadata such as +win does not count, so
  // neither is newer. The signature "x" is no obstacle, because the attempt ends before a
  // signature matters.
  struct Case {
    const char* name;
    Route manifest;
    UpdateOutcome outcome;
  } cases[] = {
      {"204", Route{204, "", {}, {}, {}}, UpdateOutcome::kNoUpdate},
      {"same version", Route{200, manifestFor("1.0.3", "x").dump(), {}, {}, {}},
       UpdateOutcome::kUpToDate},
      {"pre-release of the same version",
       Route{200, manifestFor("1.0.3-beta", "x").dump(), {}, {}, {}}, UpdateOutcome::kUpToDate},
      {"older version", Route{200, manifestFor("v1.0.2", "x").dump(), {}, {}, {}},
       UpdateOutcome::kUpToDate},
      {"same version with build metadata",
       Route{200, manifestFor("1.0.3+win", "x").dump(), {}, {}, {}}, UpdateOutcome::kUpToDate},
  };
  for (const auto& c : cases) {
    // The log is emptied per case so that the single expected request belongs to this one.
    server_->clearRequests();
    server_->setRoutes({{"/updates/latest.json", c.manifest}});
    // No answers are scripted: a question would be answered No, but it would also be recorded and
    // fail the check on `asked`.
    RecordingDialogs dialogs;
    auto outcome = run_update(config_, UpdateServices{dialogs, launcher_});
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    EXPECT_TRUE(dialogs.asked.empty()) << c.name;
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0]["accept"], "application/json") << c.name;
  }
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(UpdateFlowTest, ManifestFailuresCarryTheirText) {
  // The manifest keeps its top-level url and signature and gains a `platforms` object without a
  // Windows entry. The expected error shows that the top-level pair is not used as a fallback once
  // `platforms` is there.
  nlohmann::json no_windows = manifestFor("1.0.4", "x");
  no_windows["platforms"] = {{"linux-x86_64", {{"url", "https://h/l"}, {"signature", "l"}}}};
  struct Case {
    const char* name;
    Route manifest;
    const char* message;
  } cases[] = {
      {"server error", Route{500, "oops", {}, {}, {}},
       "Could not fetch a valid release JSON from the remote"},
      {"not found", Route{404, "", {}, {}, {}},
       "Could not fetch a valid release JSON from the remote"},
      {"not JSON", Route{200, "<html></html>", {}, {}, {}},
       "Could not fetch a valid release JSON from the remote"},
      {"platforms without windows", Route{200, no_windows.dump(), {}, {}, {}},
       "the platform `windows-x86_64` was not found on the response `platforms` object"},
  };
  for (const auto& c : cases) {
    server_->setRoutes({{"/updates/latest.json", c.manifest}});
    auto outcome = runOnce();
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  config_.endpoint_template = "https://127.0.0.1:1/updates/latest.json";  // nothing listens
  auto unreachable = runOnce();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message, "Could not fetch a valid release JSON from the remote");
  // The shared fixture dialogs saw all five attempts, so this one check covers the four cases and
  // the unreachable server.
  EXPECT_TRUE(dialogs_.asked.empty());
}

TEST_F(UpdateFlowTest, DecliningDownloadsNothing) {
  // The manifest says "v1.0.4" but the offer below must read "1.0.4": the prefix is accepted and
  // dropped.
  serve(manifestFor("v1.0.4", publishPackage("MZ installer", *key_)));
  RecordingDialogs dialogs({DialogAnswer::kNo});
  auto outcome = run_update(config_, UpdateServices{dialogs, launcher_});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(*outcome, UpdateOutcome::kDeclined);
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].title, kOfferTitle);
  EXPECT_EQ(
      dialogs.asked[0].text,
      "Ulmaren 1.0.4 is now available -- you have 1.0.3.\n\nWould you like to install it now?\n\n"
      "Release Notes:\nQuieter noise gate");
  // The offer is made from the manifest alone, so a No costs no package request.
  EXPECT_EQ(requestedPaths(), std::vector<std::string>{"/updates/latest.json"});
  EXPECT_TRUE(launcher_.started.empty());

  // The same update is offered again on the next start.
  RecordingDialogs again({DialogAnswer::kNo});
  // Nothing about the first refusal may be remembered, so a second attempt with the same
  // configuration has to ask again.
  ASSERT_TRUE(run_update(config_, UpdateServices{again, launcher_}).ok());
  EXPECT_EQ(again.asked.size(), 1u);
}

TEST_F(UpdateFlowTest, NoDialogAvailableCountsAsNo) {
  serve(manifestFor("1.0.4", publishPackage("MZ installer", *key_)));
  RecordingDialogs dialogs({DialogAnswer::kUnavailable});
  auto outcome = run_update(config_, UpdateServices{dialogs, launcher_});
  ASSERT_TRUE(outcome.ok());
  // A missing dialog is an ordinary outcome and not an error, and the package is not fetched
  // without a Yes.
  EXPECT_EQ(*outcome, UpdateOutcome::kDeclined);
  EXPECT_EQ(requestedPaths(), std::vector<std::string>{"/updates/latest.json"});
}

TEST_F(UpdateFlowTest, OfferTextWithoutNotes) {
  // A pre-release is offered when its version is higher: 2.0.0-rc.1 ranks above 1.0.3, unlike
  // 1.0.3-beta in the cases above.
  nlohmann::json manifest = manifestFor("2.0.0-rc.1", publishPackage("MZ", *key_));
  manifest.erase("notes");
  serve(manifest);
  RecordingDialogs dialogs({DialogAnswer::kNo});
  ASSERT_TRUE(run_update(config_, UpdateServices{dialogs, launcher_}).ok());
  ASSERT_EQ(dialogs.asked.size(), 1u);
  // Without notes the heading stays and is followed by nothing.
  EXPECT_EQ(dialogs.asked[0].text,
            "Ulmaren 2.0.0-rc.1 is now available -- you have 1.0.3.\n\nWould you like to install "
            "it now?\n\n"
            "Release Notes:\n");
}

TEST_F(UpdateFlowTest, ExecutableInstallerIsStartedWithTheExactArguments) {
  std::string package = "MZ\x90\x00 the new installer" + std::string(10000, '\x7f');
  serve(manifestFor("1.0.4", publishPackage(package, *key_)));
  std::string written;
  // Reads the file while the start is in progress, which proves that the whole package was on disk
  // before the installer was started.
  launcher_.on_start = [&](const std::string& program, const std::vector<std::string>&) {
    written = testing::readFile(program);
  };
  auto outcome = runOnce();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message << " (" << outcome.error().cause << ")";
  EXPECT_EQ(*outcome, UpdateOutcome::kInstallerStarted);
  ASSERT_EQ(launcher_.started.size(), 1u);
  EXPECT_EQ(fs::path(launcher_.started[0].program).extension(), ".exe");
  // Two levels up is the configured parent, so the installer lies in a folder of its own below it.
  EXPECT_EQ(fs::path(launcher_.started[0].program).parent_path().parent_path(), work_ / "temp");
  // The program's arguments follow /ARGS as separate elements without added quotes. Quoting for a
  // command line is left to whoever starts the process.
  EXPECT_EQ(launcher_.started[0].args,
            (std::vector<std::string>{"/P", "/R", "/NS", "/UPDATE", "/ARGS", "--profile", "a b",
                                      "say \"hi\""}));
  EXPECT_EQ(written, package);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Entry 0 is the manifest request; the package request follows it and asks for a different
  // content type.
  EXPECT_EQ(requests[1]["path"], "/download/package");
  EXPECT_EQ(requests[1]["accept"], "application/octet-stream");
}

TEST_F(UpdateFlowTest, WindowsInstallerPackageWithALegacySignature) {
  std::string package = std::string(kMsiMagic) + " msi body";
  // Here the address and signature sit only under `platforms`, the other manifest form.
  // publishPackage() runs while this value is built, so the package file exists before serve()
  // points at it.
  nlohmann::json manifest = {
      {"version", "1.1.0"},
      {"platforms",
       {{"windows-x86_64",
         {{"url", server_->url("/download/package")},
          {"signature", publishPackage(package, *key_, /*legacy=*/true)}}}}}};
  serve(manifest);
  auto outcome = runOnce();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(*outcome, UpdateOutcome::kInstallerStarted);
  EXPECT_TRUE(launcher_.ran.empty()) << "no elevated task without the flag";
  ASSERT_EQ(launcher_.started.size(), 1u);
  const auto& call = launcher_.started[0];
  EXPECT_EQ(call.program, "C:\\Windows\\System32\\msiexec.exe");
  // Fatal, because the next checks index into the list.
  ASSERT_EQ(call.args.size(), 6u);
  EXPECT_EQ(testing::readFile(call.args[1]), package);
  // The last argument is quoted twice. First for a command line, where say "hi" becomes "say
  // \"hi\"", then for the installer property, where each quote is doubled: ""say \""hi\"""". One
  // more pair of quotes encloses the whole value, which is why five quotes stand at the end. The
  // path in second place differs per run, so it is taken from the call itself.
  EXPECT_EQ(call.args, (std::vector<std::string>{
                           "/i", call.args[1], "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                           "LAUNCHAPPARGS=\"--profile \"\"a b\"\" \"\"say \\\"\"hi\\\"\"\"\"\""}));
}

TEST_F(UpdateFlowTest, ArchiveInstallerIsFound) {
  fs::path src = work_ / "zip-src";
  fs::create_directories(src);
  testing::write_file(src / "README.txt", "read me");
  testing::write_file(src / "Ulmaren_1.0.4_x64-setup.exe", "MZ setup");
  // Run from inside the source folder so that the archive's entries are bare file names. The text
  // file is there to be passed over.
  ASSERT_EQ(testing::run({"zip", "-q", (work_ / "p.zip").string(), "README.txt",
                          "Ulmaren_1.0.4_x64-setup.exe"},
                         src),
            0);
  // The signature covers the archive's bytes, not the installer inside it.
  serve(manifestFor("1.0.4", publishPackage(testing::readFile(work_ / "p.zip"), *key_)));
  auto outcome = runOnce();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(*outcome, UpdateOutcome::kInstallerStarted);
  ASSERT_EQ(launcher_.started.size(), 1u);
  // The file keeps its name from the archive, unlike a bare executable package, for which only the
  // extension is checked.
  EXPECT_EQ(fs::path(launcher_.started[0].program).filename(), "Ulmaren_1.0.4_x64-setup.exe");
  EXPECT_EQ(testing::readFile(launcher_.started[0].program), "MZ setup");
  EXPECT_EQ(launcher_.started[0].args[3], "/UPDATE");
}

// TMPDIR naming a missing folder fails the update, silently, instead of
// ending the program whose window is already open.
TEST_F(UpdateFlowTest, MissingTemporaryFolderFailsOnlyTheUpdate) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv() may not survive the setenv() that follows.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", (work_ / "missing").c_str(), 1);
  // Stays empty if building the configuration throws, so the failure can be checked after the
  // environment has been put back.
  std::optional<UpdateConfig> built;
  EXPECT_NO_THROW(built = config_from_build({}, {}));
  if (saved != nullptr) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Placed after the restore: a fatal check returns from the test, and an earlier return would
  // leave TMPDIR changed for the tests that follow.
  ASSERT_TRUE(built.has_value());

  serve(manifestFor("1.0.4", publishPackage("MZ installer", *key_)));
  // Only the temporary folder is taken over; server, key and version stay those of the fixture, so
  // the attempt gets as far as needing the folder.
  config_.temp_parent = built->temp_parent;
  RecordingDialogs dialogs({DialogAnswer::kYes});
  RecordingLauncher launcher;
  auto outcome = run_update(config_, UpdateServices{dialogs, launcher});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "could not create a temporary directory");
  EXPECT_TRUE(launcher.started.empty());
  // The update may not create the missing parent folder either.
  EXPECT_FALSE(fs::exists(work_ / "missing"));
}

TEST_F(UpdateFlowTest, ArchiveWithoutInstallerOffersARestart) {
  fs::path src = work_ / "zip-src";
  fs::create_directories(src);
  testing::write_file(src / "notes.txt", "only text");
  ASSERT_EQ(testing::run({"zip", "-q", (work_ / "p.zip").string(), "notes.txt"}, src), 0);
  serve(manifestFor("1.0.4", publishPackage(testing::readFile(work_ / "p.zip"), *key_)));

  struct Case {
    DialogAnswer restart;
    UpdateOutcome outcome;
  } cases[] = {{DialogAnswer::kYes, UpdateOutcome::kRestartAccepted},
               {DialogAnswer::kNo, UpdateOutcome::kRestartDeclined}};
  for (const auto& c : cases) {
    // The first answer accepts the offer, the second is the case's reply to the restart question.
    RecordingDialogs dialogs({DialogAnswer::kYes, c.restart});
    RecordingLauncher launcher;
    auto outcome = run_update(config_, UpdateServices{dialogs, launcher});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome);
    ASSERT_EQ(dialogs.asked.size(), 2u);
    EXPECT_EQ(dialogs.asked[1].title, "Ready to Restart");
    EXPECT_EQ(dialogs.asked[1].text,
              "The installation was successful, do you want to restart the application now?");
    // Nothing starts while this instance still holds its window and profile.
    EXPECT_TRUE(launcher.started.empty());
  }
  EXPECT_TRUE(fs::is_empty(work_ / "temp")) << "nothing is left behind";
}

TEST_F(UpdateFlowTest, NewInstanceStartsWithTheProgramsArguments) {
  RecordingLauncher launcher;
  // The arguments are passed on unchanged, including the one with a space and the one with quotes.
  ASSERT_TRUE(start_new_instance(config_.program, launcher).ok());
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0], (RecordingLauncher::Call{"/opt/ulmaren/ulmaren.exe", config_.program.args}));

  // The message is the system's own text for the error code, while the cause says what was being
  // attempted and with which program.
  RecordingLauncher refusing;
  refusing.start_error = std::make_error_code(std::errc::permission_denied);
  auto refused = start_new_instance(config_.program, refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(refused.error().cause, "restarting /opt/ulmaren/ulmaren.exe");
}

TEST_F(UpdateFlowTest, NothingIsInstalledUnlessItVerifies) {
  std::string package = "MZ genuine installer";
  // Three signatures are made before anything is served, and each call replaces the package file.
  // That is why the loop gives its bytes to serve() explicitly.
  std::string good_signature = publishPackage(package, *key_);
  std::string foreign_signature = publishPackage(package, *other_key_);
  std::string text_signature = publishPackage("just text", *key_);
  // The tampered package differs in the case of its last letter and keeps its length, so only the
  // signature can reveal it. The last case has a valid signature from the right key and still
  // fails, because its content is no known kind of package.
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    const char* message;
  } cases[] = {
      {"signed with another key", foreign_signature, package,
       "The signature was created with a different key than the one provided"},
      {"tampered package", good_signature, "MZ genuine installeR",
       "the signature does not match the package"},
      {"garbage signature", testing::base64("not a signature"), package,
       "invalid signature: expected four lines"},
      {"signed, but not a package", text_signature, "just text",
       "invalid update package: neither a ZIP archive, an executable nor a Windows Installer "
       "package"},
  };
  for (const auto& c : cases) {
    serve(manifestFor("1.0.4", c.signature), Route{200, c.served, {}, {}, {}});
    RecordingDialogs dialogs({DialogAnswer::kYes});
    auto outcome = run_update(config_, UpdateServices{dialogs, launcher_});
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  EXPECT_TRUE(launcher_.started.empty());
  EXPECT_TRUE(launcher_.ran.empty());
  // Holds for all four failures together, as they share the one parent folder.
  EXPECT_TRUE(fs::is_empty(work_ / "temp"));
}

TEST_F(UpdateFlowTest, DownloadStatusFailure) {
  // The body is not empty, so serve() keeps this route instead of filling in the published
  // package.
  serve(manifestFor("1.0.4", publishPackage("MZ", *key_)), Route{404, "missing", {}, {}, {}});
  auto outcome = runOnce();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Download request failed with status: 404");
  EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(UpdateFlowTest, PackageUrlMayNotLeaveHttps) {
  serve(manifestFor("1.0.4", publishPackage("MZ", *key_)));
  nlohmann::json manifest = manifestFor("1.0.4", publishPackage("MZ", *key_));
  // The manifest itself still arrives over HTTPS. The expected text names the protocol and not a
  // failed connection, so the address is refused for its scheme.
  manifest["url"] = "http://127.0.0.1:1/package";
  server_->setRoutes({{"/updates/latest.json", Route{200, manifest.dump(), {}, {}, {}}}});
  auto outcome = runOnce();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Unsupported protocol");
  EXPECT_TRUE(launcher_.started.empty());
}

// The installer replaces the program's files and starts the new version on
// the same profile: the program closes first, and the installer starts once
// the window has closed (finish()). One that cannot be started then starts
// the program again as it was.
TEST_F(UpdateFlowTest, BackgroundAttemptClosesTheProgramBeforeStartingTheInstaller) {
  struct Case {
    const char* name;
    std::error_code start_error;
    // With a refused start the fake returns the same error for both calls, and both are recorded:
    // first the installer, then the program.
    std::size_t starts;  // the installer, and the program again
  } cases[] = {
      {"installer started", {}, 1},
      {"installer not started", std::make_error_code(std::errc::permission_denied), 2},
  };
  for (const auto& c : cases) {
    serve(manifestFor("1.0.4", publishPackage("MZ installer", *key_)));
    auto dialogs = std::make_unique<RecordingDialogs>(std::deque<DialogAnswer>{DialogAnswer::kYes});
    auto launcher = std::make_unique<RecordingLauncher>();
    // The launcher is moved into the update, so the test keeps a plain pointer. It may be used
    // only while `update` lives, which is until the end of this round of the loop.
    RecordingLauncher* launcher_view = launcher.get();
    launcher->start_error = c.start_error;
    // Declared before `update` and so destroyed after it, since the callback uses it. A second
    // call of the callback would throw, because a promise takes one value.
    std::promise<int> ended;
    auto status = ended.get_future();
    BackgroundUpdate update(config_, std::move(dialogs), std::move(launcher),
                            [&](int code) { ended.set_value(code); });
    ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_EQ(status.get(), 0) << c.name;
    // That something does not happen can only be watched for a while: this gives a premature start
    // time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(launcher_view->started.empty()) << c.name << ": started before the window closed";
    // Plays the part of the closed window; the starts are expected to be complete when it returns.
    update.finish();
    ASSERT_EQ(launcher_view->started.size(), c.starts) << c.name;
    EXPECT_EQ(launcher_view->started[0].args[3], "/UPDATE") << c.name;
    if (c.starts == 2) {
      EXPECT_EQ(launcher_view->started[1].program, config_.program.executable.string()) << c.name;
      EXPECT_EQ(launcher_view->started[1].args, config_.program.args) << c.name;
    }
  }
}

// The elevated task runs the installer too: schtasks is asked only once the
// window has closed, as msiexec is.
TEST_F(UpdateFlowTest, BackgroundAttemptClosesTheProgramBeforeAskingForTheElevatedTask) {
  nlohmann::json manifest = manifestFor("1.0.4", publishPackage(std::string(kMsiMagic) + " msi", *key_));
  // The flag that chooses the elevated task; the same kind of package without it goes to msiexec
  // directly.
  manifest["with_elevated_task"] = true;
  serve(manifest);
  auto dialogs = std::make_unique<RecordingDialogs>(std::deque<DialogAnswer>{DialogAnswer::kYes});
  auto launcher = std::make_unique<RecordingLauncher>();
  RecordingLauncher* launcher_view = launcher.get();
  // Both steps need a scripted 0. An unscripted command answers like a missing program, and the
  // task could not take over.
  launcher->run_exit_codes = {{"/QUERY", 0}, {"/RUN", 0}};
  std::promise<int> ended;
  auto status = ended.get_future();
  BackgroundUpdate update(config_, std::move(dialogs), std::move(launcher), [&](int code) { ended.set_value(code); });
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(launcher_view->ran.empty()) << "schtasks asked before the window closed";
  update.finish();
  ASSERT_EQ(launcher_view->ran.size(), 2u);
  EXPECT_EQ(launcher_view->ran[0].args[0], "/QUERY");
  EXPECT_EQ(launcher_view->ran[1].args[0], "/RUN");
  EXPECT_TRUE(launcher_view->started.empty()) << "the task took over: no msiexec";
}

// The member who closes the window after Yes, while the package downloads,
// ends the update: no installer starts (and brings a window back), and one
// that could not start does not restart the program the member closed.
TEST(LauncherAfterClosing, StartsNothingOnceTheMemberHasClosedTheProgram) {
  // `started` is also the number of run() calls that get through, as each case makes one call of
  // each kind. `made_way` is true even if the installer then fails to start, since the program has
  // already closed for it.
  struct Case {
    const char* name;
    bool closed_by_member;  // the attempt's stop requested before its first start
    std::error_code start_error;
    std::size_t started;
    bool made_way;
  } cases[] = {
      {"the update closes the program", false, {}, 1, true},
      {"the update closes it, the installer cannot start", false,
       std::make_error_code(std::errc::permission_denied), 1, true},
      {"the member closed it first", true, {}, 0, false},
  };
  for (const auto& c : cases) {
    RecordingLauncher launcher;
    launcher.start_error = c.start_error;
    launcher.run_exit_codes["/QUERY"] = 0;
    std::promise<void> closed;
    std::stop_source stop;
    int closes = 0;
    LauncherAfterClosing after_closing(
        launcher, [&] { ++closes; }, closed.get_future().share(), stop.get_token());
    // Requested before the window counts as closed, which is how the launcher can tell the
    // member's closing from the update's own.
    if (c.closed_by_member) stop.request_stop();
    // Made ready before the calls below because they run on this same thread, and nobody would be
    // left to do it later.
    closed.set_value();
    const auto queried = after_closing.run("schtasks", {"/QUERY", "/TN", "task"});
    const auto error = after_closing.start("msiexec.exe", {"/i", "update.msi"});
    EXPECT_EQ(launcher.started.size(), c.started) << c.name;
    EXPECT_EQ(launcher.ran.size(), c.started) << c.name;
    // Two calls follow one another in each case, so a count of 1 shows that the second does not
    // ask the program to close again.
    EXPECT_EQ(closes, c.closed_by_member ? 0 : 1) << c.name << ": the program is asked to close once, by the update";
    EXPECT_EQ(after_closing.made_way(), c.made_way) << c.name;
    if (c.closed_by_member) {
      // Both calls report cancellation themselves and nothing reaches the wrapped launcher, as the
      // empty records above show.
      EXPECT_EQ(error, std::make_error_code(std::errc::operation_canceled)) << c.name;
      EXPECT_EQ(queried.error, std::make_error_code(std::errc::operation_canceled)) << c.name;
    } else {
      EXPECT_EQ(error, c.start_error) << c.name;
    }
  }
}

// A dialog nobody answers must not keep the program from closing.
class BlockingDialogs final : public platform::Dialogs {
 public:
  DialogAnswer ask_yes_no(std::string_view, std::string_view, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Tells the test that the offer is open. It works for one question per object, since a promise
    // can be set once.
    shown.set_value();
    // The condition is never true and nobody notifies, so only a stop request ends the wait.
    cv.wait(lock, stop, [] { return false; });
    return DialogAnswer::kUnavailable;
  }
  std::promise<void> shown;
};

TEST_F(UpdateFlowTest, ClosingTheProgramStopsAnOpenOffer) {
  serve(manifestFor("1.0.4", publishPackage("MZ installer", *key_)));
  auto dialogs = std::make_unique<BlockingDialogs>();
  // Fetched before the dialogs are moved into the update, after which the test has no access to
  // them.
  auto shown = dialogs->shown.get_future();
  auto launcher = std::make_unique<RecordingLauncher>();
  bool ended = false;
  auto update = std::make_unique<BackgroundUpdate>(config_, std::move(dialogs), std::move(launcher),
                                                   [&](int) { ended = true; });
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto before = std::chrono::steady_clock::now();
  // Destroys the update with the question still open and without finish(). The destructor has to
  // request the stop, or the dialog would wait forever.
  update.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The callback asks the program to end, so it must stay silent when the program is already
  // closing.
  EXPECT_FALSE(ended);
  EXPECT_EQ(requestedPaths(), std::vector<std::string>{"/updates/latest.json"});
}

}  // namespace
}  // namespace ulmaren::update
