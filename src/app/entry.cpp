// The life of one run: settings, log, the disclaimer gate, then either the
// settings window or one edit with its error box. Every path of a normal run
// ends with status 0; the user learns of a failure from the error box, never
// from the status. Only what stops the run from doing its job at all (the
// settings cannot be loaded, a needed window cannot be shown) ends with a
// non-zero status, the message on standard error and, where a window can be
// shown, in the error box. Nothing escapes run().
#include "app/entry.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "platform/error.h"

#include <cstdio>

namespace quenwick::app {
namespace {

constexpr const char* kUnknownKindAndText = "UnknownError: an error of unknown type";

// A program started by a host has nobody watching its standard error, but a
// user starting it by hand does, and on a machine with no display it is the
// only way out.
void print_to_stderr(const std::string& message) {
    std::fputs("Quenwick: ", stderr);
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A run that cannot go on: the message on standard error and, where a window
// can be shown, in the error box.
int stop_run(const std::string& message, Shell& shell) {
    print_to_stderr(message);
    try {
        shell.show_error(message);
    } catch (...) {
        // No window can be shown; standard error is all there is.
    }
    return EXIT_RUN_FAILED;
}

int dispatch(const std::vector<std::string>& args, Shell& shell) {
    core::log_info("=== Quenwick start (argv=%s) ===", format_argv(args));

    core::Settings& settings = core::settings();
    if (!settings.DISCLAIMER_ACCEPTED) {
        core::log_info("Showing first-run disclaimer.");
        if (!shell.mostra_disclaimer()) {
            core::log_info("Disclaimer declined: exiting.");
            return 0;
        }
        settings.DISCLAIMER_ACCEPTED = true;
        try {
            core::salva_config();
        } catch (const platform::FileSystemError&) {
            // The acceptance holds for this run; the disclaimer shows again next time.
            core::log_exception("Could not save disclaimer acceptance");
        }
        core::log_info("Disclaimer accepted.");
    }

    if (args.empty()) {
        core::log_info("No parameter: opening the configuration window.");
        shell.mostra_config();
        core::log_info("=== Quenwick end ===");
        return 0;
    }

    workflow::WorkflowResult result;
    try {
        result = shell.esegui_workflow(args.front());
    } catch (const std::exception& e) {
        core::log_exception("Unhandled error in the workflow");
        result = {false, core::t("err_unexpected", platform::kind_and_text(e))};
    } catch (...) {
        core::log_exception("Unhandled error in the workflow");
        result = {false, core::t("err_unexpected", kUnknownKindAndText)};
    }

    core::log_info("Workflow result: ok=%s msg=%s", result.ok, result.text);
    int status = 0;
    if (!result.ok) {
        try {
            shell.show_error(result.text);
        } catch (...) {
            core::log_exception("Could not show the error box");
            print_to_stderr(result.text);
            status = EXIT_RUN_FAILED;
        }
    }
    core::log_info("=== Quenwick end ===");
    return status;
}

}  // namespace

std::string format_argv(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += core::quoted(args[i]);
    }
    out += ']';
    return out;
}

int run(const std::vector<std::string>& args, Shell& shell) {
    try {
        // Before the settings are loaded nothing can be logged: the log's
        // own switch is one of them.
        try {
            core::carica_config();
        } catch (const std::exception& e) {
            return stop_run(core::t("err_unexpected", platform::kind_and_text(e)), shell);
        } catch (...) {
            return stop_run(core::t("err_unexpected", kUnknownKindAndText), shell);
        }
        core::setup_logging(core::settings().ENABLE_LOG);

        try {
            return dispatch(args, shell);
        } catch (const std::exception& e) {
            core::log_exception("Run stopped by an unhandled error");
            return stop_run(core::t("err_unexpected", platform::kind_and_text(e)), shell);
        } catch (...) {
            core::log_exception("Run stopped by an unhandled error");
            return stop_run(core::t("err_unexpected", kUnknownKindAndText), shell);
        }
    } catch (...) {
        // Reporting a failure failed in turn (memory exhausted and the like).
        std::fputs("Quenwick: stopped by an error that could not be reported\n", stderr);
        return EXIT_RUN_FAILED;
    }
}

}  // namespace quenwick::app
