#pragma once
// Seams of the assistant's web actions (saved reports, the cash-discount
// statement, the alerts page).
#include <functional>

namespace zandrel::config {
class Config;
}

namespace zandrel::web {

// Asked for after a saved report is saved or deleted and after a settled-up-to
// date is set or cleared: a backup a few seconds later. Does nothing until the
// backup service installs itself here at start-up (empty: none).
using BackupSoonHook = std::function<void(const config::Config&)>;
void set_backup_soon_hook(BackupSoonHook hook);

}  // namespace zandrel::web
