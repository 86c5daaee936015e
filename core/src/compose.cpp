#include "core/src/compose.hpp"

#include "core/src/audio_test.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/catalog.hpp"
#include "core/src/diagnostics.hpp"
#include "core/src/lib.hpp"
#include "core/src/log_upload.hpp"
#include "core/src/microphone.hpp"
#include "core/src/opener.hpp"
#include "core/src/opening_window.hpp"
#include "core/src/organization.hpp"
#include "core/src/quit.hpp"
#include "core/src/run_mark.hpp"
#include "core/src/update.hpp"
#include "core/src/url.hpp"
#include "core/src/session_controller.hpp"
#include "core/src/capture_exclusion.hpp"
#include "core/src/app_windows.hpp"

namespace tesk {

namespace {

// The desktop's keychain (the Secret Service).
std::expected<VaultHandle, VaultError> system_vault(const std::string& service, const std::string& account) {
  auto vault = SystemVault::open(service, account);
  if (!vault) return std::unexpected(vault.error());
  return VaultHandle(*vault);
}

// The identity provider's origins of this build; the production ones when a
// setting does not read as a URL.
credential::IdentityEndpoints identity_endpoints(const Settings& settings) {
  auto endpoints = credential::IdentityEndpoints::production();
  if (auto accounts = url::parse(settings.identity_origin)) endpoints.accounts = *accounts;
  if (auto token = url::parse(settings.token_origin)) endpoints.token = *token;
  return endpoints;
}

// What the updates read of the session controller: the live session, the
// held flag and its watch.
class UpdateSessions final : public update::SessionPort {
 public:
  explicit UpdateSessions(SessionController session) : session_(std::move(session)) {}
  bool live() const override { return session_.live().has_value(); }
  bool holds() const override { return session_.holds_session(); }
  std::unique_ptr<update::HeldFollower> follow_held() const override {
    class Follower final : public update::HeldFollower {
     public:
      explicit Follower(WatchReceiver<bool> rx) : rx_(std::move(rx)) {}
      void mark_seen() override { rx_.mark_seen(); }
      Async<bool> changed() override {
        auto changed = rx_.changed();
        co_return co_await std::move(changed);
      }

     private:
      WatchReceiver<bool> rx_;
    };
    return std::make_unique<Follower>(session_.held_watch());
  }

 private:
  SessionController session_;
};

// The program file that an update replaces.
std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

std::expected<Core, std::string> compose_core(framework::App& app, const Settings& settings,
                                              const ComposePorts& ports) {
  const VaultOpener open = ports.open_vault ? ports.open_vault : VaultOpener(system_vault);
  Core core;
  // 1-3. The taskbar option (off, no store), the window port and the hiding
  // controller come first: the window adapters below hold the hiding controller.
  core.taskbar = TaskbarButtonController{};
  core.hiding = HidingController(std::make_shared<AppWindowPort>(app), core.taskbar.value(), true);

  // 4. The built-in sign-in page origin.
  auto origin = url::parse_origin(settings.sign_in_origin);
  if (!origin) return std::unexpected("the sign-in page origin of this build is not an origin");

  // 6-7. The two keychain items, under the application's identifier.
  const std::string service(app_identifier);
  auto sign_in_vault = open(service, settings.sign_in_origin);
  if (!sign_in_vault) return std::unexpected("the vault did not open: " + sign_in_vault.error());
  auto buffer_vault = open(service, "buffer-key");
  if (!buffer_vault) return std::unexpected("the vault of the buffer's key did not open: " + buffer_vault.error());
  buffer::protection::keep_key_in(*buffer_vault);

  // 5, 8-10. The sign-in with its opener, the identity provider's endpoints,
  // the "opening" window as its state sink (raised through the hiding
  // controller on "signed_in"), and the one HTTP client.
  {
    SignInSettings sign_in_settings;
    sign_in_settings.page_origin = *origin;
    sign_in_settings.identity = identity_endpoints(settings);
    if (settings.trust_anchors) sign_in_settings.client.trust.ca_pem = *settings.trust_anchors;
    Executor tasks;
    if (auto managed = app.managed().state<Executor>()) tasks = *managed;
    std::function<void()> raise = [hiding = core.hiding] { hiding.raise(AppWindow::Opening); };
    auto sign_in = SignInController::create(
        std::move(sign_in_settings),
        SignInPorts{std::make_shared<SystemOpener>(app), *sign_in_vault, std::make_shared<OpeningWindow>(app, raise)},
        std::move(tasks));
    if (!sign_in) return std::unexpected(sign_in.error());
    core.sign_in = std::move(*sign_in);
  }

  // 11. The organization controller over the sign-in, with the "opening"
  // window as its sink and an opener of its own; nothing loaded yet.
  {
    Executor tasks;
    if (auto managed = app.managed().state<Executor>()) tasks = *managed;
    auto opener = std::make_shared<SystemOpener>(app);
    core.organization = OrganizationController(
        rest::sign_in_port(core.sign_in), std::make_shared<OpeningWindowOrganizations>(app),
        [opener](const std::string& url) { return opener->open(url); }, std::move(tasks));
  }

  // 12. The documents over the same organization controller.
  core.documents = DocumentsController(core.organization);

  // 13. The microphone record: the permission probe, an opener of its own and
  // the privacy pane with the program that opens it; and the sound settings,
  // an opener of their own and no page, so that their command answers
  // "not_opened" without opening anything. The record holds the sound
  // settings, so they are made first.
  core.sound_settings = SoundSettings{std::make_shared<SystemOpener>(app), std::nullopt};
  core.microphone = MicrophoneController(std::make_shared<SystemMicrophone>(), std::make_shared<SystemOpener>(app),
                                         microphone_privacy_pane(), core.sound_settings);

  // 14. The process list and the capture, made once: the audio test and the
  // session controller share them.
  const std::shared_ptr<ProcessList> processes = std::make_shared<SystemProcesses>();
  const std::shared_ptr<AudioCapture> capture = std::make_shared<SystemCapture>();

  // 15. The audio test over the recognised-apps catalogue, the process list,
  // the capture, the headset reading, its mark "audio-test" in the local data
  // folder (none without that folder) and the "opening" window.
  {
    std::optional<std::filesystem::path> mark;
    if (app.folders().local_data) mark = *app.folders().local_data / "audio-test";
    core.audio_test = AudioTestController(AudioTestPorts{
        std::make_shared<ServiceCatalog>(rest::sign_in_port(core.sign_in)), processes, capture,
        std::make_shared<SystemHeadset>(), std::make_shared<FileStepMark>(mark),
        std::make_shared<OpeningWindowAudioTest>(app)});
  }

  // 16. The one-time notices: the service, the "opening" window's monitor and
  // the small-screen mark in the local data folder (no file without one).
  {
    std::optional<std::filesystem::path> mark;
    if (app.folders().local_data) mark = *app.folders().local_data / "small-screen-notice";
    core.one_time_notices = OneTimeNoticeController(OneTimeNoticePorts{
        std::make_shared<ServiceOneTimeNotices>(core.organization), std::make_shared<OpeningWindowScreen>(app),
        std::make_shared<FileStepMark>(std::move(mark))});
  }

  // 17. The shortcuts, from "global-shortcuts.json" (no file without the
  // local data folder).
  {
    const auto& folder = app.folders().local_data;
    auto store = std::make_shared<FileTextStore>(folder ? std::optional(*folder / "global-shortcuts.json") : std::nullopt);
    core.shortcuts = ShortcutsController(std::make_shared<AppHotkeys>(app), std::move(store), true);
  }

  // 18. Without a local data folder the buffer stays in memory.
  if (!app.folders().local_data) {
    log::warn("tesk_lib", "session: the app's local data folder did not resolve: the buffer stays in memory");
  }

  // 19. The session controller over the organization, the audio test, the
  // microphone, the shared process list and capture, the "session" window, the
  // capture exclusion, the buffer folder "buffer" in the local data folder
  // (with the sweep in it), the output and device readers and the turn task.
  {
    SessionPorts ports;
    ports.organization = core.organization;
    ports.audio_test = core.audio_test;
    ports.microphone = core.microphone;
    ports.processes = processes;
    ports.capture = capture;
    ports.windows = std::make_shared<AppWindows>(app, core.hiding);
    ports.exclusion = std::make_shared<AppCaptureExclusion>(app);
    if (app.folders().local_data) ports.buffer_folder = *app.folders().local_data / "buffer";
    ports.outputs = std::make_shared<health::SystemAppOutputs>();
    ports.devices = std::make_shared<devices::SystemAudioDevices>();
    ports.microphones = std::make_shared<call_end::SystemAppMicrophones>();
    if (auto managed = app.managed().state<Executor>()) {
      ports.tasks = *managed;
      ports.spawn_turns = turn_tasks(*managed, network::TrustAnchors{settings.trust_anchors});
      ports.spawn_upload = upload_tasks(*managed, network::TrustAnchors{settings.trust_anchors});
    }
    core.session = SessionController(std::move(ports));
  }
  // 20. The hiding controller tells the session controller whether the "session" window is visible.
  // It holds the session weakly: the session holds the hiding controller through its windows.
  core.hiding.tell_session([session = core.session.weak()](bool visible) {
    if (auto live = session.lock()) live->session_window_visible(visible);
  });
  // 21. The desktop sign-out over the controllers it makes forget the person,
  // the same buffer folder and the "session" window.
  {
    DesktopSignOutPorts ports{core.sign_in, core.organization, core.documents, core.one_time_notices,
                              core.audio_test, core.session};
    if (app.folders().local_data) ports.buffer_folder = *app.folders().local_data / "buffer";
    ports.person_windows = std::make_shared<SessionWindowPerson>(app);
    core.desktop_sign_out = DesktopSignOut(std::move(ports));
  }
  // 22. This build reports itself as an application bundle.
  if (app.bundle_type() == framework::BundleType::AppBundle) {
    auto sign_in = rest::sign_in_port(core.sign_in);
    update::AdapterSettings adapter{settings.updater_pubkey, std::string(package_version), "darwin-aarch64", sign_in,
                                    update::Installer{ports.update_target.value_or(running_executable()), [&app] { app.restart(); }}};
    core.update = update::UpdateController(update::UpdatePorts{
        std::make_shared<update::PluginSource>(std::move(adapter)), run_mark::of(), sign_in,
        std::make_shared<UpdateSessions>(core.session), std::chrono::seconds(21600), update::steady_timers()});
  }
  // 23. The tray: its session-alive check asks the session controller.
  core.tray = TrayController(core.hiding, std::make_shared<AppTray>(app),
                             [session = core.session] { return session.live().has_value(); }, true);
  // 24. Every change of the shortcuts rewrites the tray's two shortcut lines.
  core.shortcuts.on_change([tray = core.tray](const GlobalShortcuts& s) { tray.shortcuts_changed(s); });
  // 25. The diagnostics flusher, only when diagnostics were set up at start.
  if (auto installed = diagnostics::installed()) {
    core.diagnostics = diagnostics::DiagnosticFlush(
        installed->queue, std::make_shared<diagnostics::ServiceDiagnostics>(core.organization));
  }
  // 26. The log uploader, only with a log queue and a build that can report.
  if (auto queue = log_upload::installed()) {
    if (auto build = diagnostics::Build::current(package_version)) {
      core.log_upload =
          log_upload::LogUpload(*build, queue, std::make_shared<log_upload::ServiceLogs>(core.organization));
    }
  }
  // 27. Support: the page configuration, an opener of its own and the log folder.
  core.support = SupportController(SupportPorts{rest::sign_in_port(core.sign_in), core.organization,
                                                std::make_shared<SystemOpener>(app), app.folders().logs,
                                                std::string(package_version)});
  return core;
}

}  // namespace tesk
