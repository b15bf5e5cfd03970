/*
 * Prints a summary of an update package, ending with whether it can be installed here and any
 * notes. An error from update::inspect ends the command before anything is printed, since the text
 * is gathered in one string and written at the end.
 */
#include <cstdio>

#include <fmt/format.h>

#include "commands.hpp"
#include "update/package.hpp"

namespace zorna::cmd {

Result<Outcome> inspect(const Args& args) {
    const update::Manifest m = TRY(update::inspect(args.at(0)));
    std::string text = fmt::format("Paket:     {} {}\n", m.name, m.version);
    text += fmt::format("Typ:       {}\n", m.type);
    text += fmt::format("Stand:     {}\n", m.level);
    // The required level is shown for packages of type "update" only.
    if (m.type == "update")
        text += fmt::format("Benötigt:  Stand {}\n", m.requiresLevel);
    text += fmt::format("Erstellt:  {}\n", update::createdText(m));
    text += "Signatur:  gültig\n";
    // A refusal is only reported: inspecting a package that cannot be installed here succeeds.
    if (auto admitted = update::checkManifest(m); !admitted)
        text += "Hinweis:   " + admitted.error().message() + "\n";
    else
        text += "Status:    kann installiert werden\n";
    if (!m.notes.empty())
        text += "\n" + m.notes + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    return Outcome::done;
}

} // namespace zorna::cmd
