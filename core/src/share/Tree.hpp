// Internal to TransferCore. The body of a GET /api/tree answer: every file below a folder,
// depth-first in name order, within fixed limits.
#pragma once

#include "share/AnswerBudget.hpp"
#include "share/Scan.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace transfercore::share {

// Folders below the asked one that the tree still reads; deeper ones contribute nothing.
constexpr int treeDepthLimit = 32;
// Files in one tree answer; meeting another visible entry after that many ends the walk.
constexpr std::size_t treeFileLimit = 20000;

// The answer for the folder `name` in the open folder `parent`, whose resolved location is
// `folder` and logical path `logical`, read one folder at a time on this thread.
std::string treeInOrder(const Root& root, int parent, const std::string& name,
                        const std::string& folder, const std::string& logical);

// The same answer, byte for byte, with folders read ahead on at most `helpers` threads that
// live only for this call (none, or none to be had, reads everything on this thread).
// Reading ahead stops once it holds enough files to reach the file limit.
std::string treeReadAhead(const Root& root, int parent, const std::string& name,
                          const std::string& folder, const std::string& logical,
                          std::size_t helpers);

// How the walk of one answer ended: with the answer, or without one.
enum class TreeEnd {
    whole,           // the answer is complete (within the limits)
    outOfResources,  // a folder could not be opened for want of descriptors or memory
    askerGone,       // the phone closed its connection
    overBudget,      // the answer would pass its share of the memory budget
};

struct TreeBody {
    TreeEnd end = TreeEnd::whole;
    std::vector<std::string> pieces;  // the body in order, when whole
};

// The answer of treeReadAhead in pieces, made for the phone asking on `socket` (which the walk
// watches, and stops for once it has gone; -1 for none) within `budget` (none: unbounded).
TreeBody treeBody(const Root& root, int parent, const std::string& name, const std::string& folder,
                  const std::string& logical, std::size_t helpers, int socket,
                  AnswerBudget::Charge* budget);

// The helpers one tree answer uses on this machine: at most 8, and at most its hardware threads.
std::size_t treeHelpers();

}  // namespace transfercore::share
