// The tray program's version, as the About box shows it and the provisioning requests send it.
#pragma once

inline constexpr char kClientVersion[] = "1.00.00.077";
