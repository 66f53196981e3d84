// The LADA add-on as the platform sees it: its records, the accelerator
// detection, the deployment checks, the runtime probe, and its installation
// from the release this build trusts.
#pragma once

#include "addons/lada/accelerators.h"
#include "addons/lada/deployment.h"
#include "addons/lada/probe.h"
#include "addons/lada/records.h"
#include "addons/lada/release.h"
#include "addons/lada_install/activation.h"
#include "addons/lada_install/assembly.h"
#include "addons/lada_install/client.h"
#include "addons/lada_install/download.h"
#include "addons/lada_install/extract.h"
#include "addons/lada_install/install.h"
#include "addons/lada_install/manifest.h"
#include "addons/lada_install/trust.h"
#include "addons/lada_install/types.h"
