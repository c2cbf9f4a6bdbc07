// All peer protocol message classes in one include.
#pragma once

#include "protocol/auxiliary_msgs.h"
#include "protocol/content_msgs.h"
#include "protocol/membership_msgs.h"
#include "protocol/msg.h"
