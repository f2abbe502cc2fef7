// Closing the window while an analysis runs: the user is asked first, since
// closing stops the run.
#pragma once

#include <functional>

namespace velmora::shell {
class App;
class Window;
}  // namespace velmora::shell

namespace velmora::app {

inline constexpr const char* kCloseWhileAnalysingTitle = "Analisi in corso";
inline constexpr const char* kCloseWhileAnalysingText =
    "Un'analisi è in corso. Se chiudi Velmora l'analisi si ferma: potrai riprenderla quando riapri il progetto.";
inline constexpr const char* kCloseAnyway = "Chiudi";
inline constexpr const char* kKeepOpen = "Annulla";

// The shell's close guard (main thread). With no analysis run live the window
// closes at once. Otherwise a modal question over the window: "Chiudi" stops
// every run and closes the window, "Annulla" (also Enter and Escape) leaves
// the window and the runs as they were. While the question is on screen,
// further requests to close are ignored.
void confirm_close_while_analysing(shell::App& app, shell::Window& window, std::function<void()> close);

}  // namespace velmora::app
