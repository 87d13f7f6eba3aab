// varlo-dutyforms: a window of its own for one panel of the Varlo platform.
#include <glib.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "dev_ca.h"
#include "dispatcher.h"
#include "fatal.h"
#include "manifest.h"
#include "setup.h"
#include "shell_logic.h"
#include "varlo/build_config.h"

namespace varlo {
namespace {

struct ManifestJob {
  const shellkit::AssetTable* assets;
  std::optional<shellkit::Manifest> manifest;
};

void* build_context_on_big_stack(void* data) {
  auto* job = static_cast<ManifestJob*>(data);
  job->manifest.emplace(build_app_manifest(*job->assets));
  return nullptr;
}

// The manifest is built on a thread of its own with an 8 MiB stack.
shellkit::Manifest build_manifest(const shellkit::AssetTable& assets) {
  ManifestJob job{&assets, std::nullopt};
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attributes, build_context_on_big_stack, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.manifest) fatal("building the application manifest failed");
  return std::move(*job.manifest);
}

void set_switch_when_unset(const char* name) {
  if (std::getenv(name)) return;
  if (setenv(name, "1", 0) != 0) fatal(std::string("cannot set ") + name);
}

bool has_flag(const std::vector<std::string>& args, const char* flag) {
  for (const auto& arg : args)
    if (arg == flag) return true;
  return false;
}

}  // namespace

[[noreturn]] void run_shell(int argc, char** argv) {
  // A write past the file-size limit then fails with EFBIG, which the command that made
  // it reports, instead of ending the shell. Children get the default back.
  std::signal(SIGXFSZ, SIG_IGN);
  static const shellkit::AssetTable assets = varlo_asset_table();
  shellkit::Manifest manifest = build_manifest(assets);

  std::vector<std::string> args(argv, argv + argc);
  if (has_flag(args, "--varlo-signin-state")) std::exit(signin_state_action());
  if (has_flag(args, "--varlo-signout")) std::exit(signout_action());

  set_switch_when_unset("WEBKIT_DISABLE_DMABUF_RENDERER");
  set_switch_when_unset("WEBKIT_DISABLE_COMPOSITING_MODE");

  // Lives for the rest of the process; later holders refer to it freely.
  static const std::string start_url = resolve_start_url(args, VARLO_PANEL_URL);
  std::string title = window_title_for_locale();

  // The program name becomes the windows' X11 class and Wayland application id, by which
  // the desktop ties them to the installed desktop entry of the same name.
  g_set_prgname(manifest.settings.identifier.c_str());
  g_set_application_name(std::string(kEnglishTitle).c_str());

  shellkit::AppBuilder builder;
  builder.invoke_handler(invoke_handler);
  builder.arguments_as_text(text_argument_commands());
  builder.setup([args = SetupArgs{std::move(title), &start_url}](shellkit::AppHandle& app) mutable {
    return setup_shell(std::move(args), app);
  });
#if VARLO_HAS_DEV_CA
  if (auto pem = dev_ca_pem())
    for (const auto& host : dev_ca_hosts()) builder.trust_certificate(*pem, host);
#endif

  auto code = builder.run(std::move(manifest));
  if (!code) fatal("error while running varlo desktop shell: " + code.error());
  std::fflush(nullptr);
  std::exit(*code);
}

}  // namespace varlo

int main(int argc, char** argv) { varlo::run_shell(argc, argv); }
