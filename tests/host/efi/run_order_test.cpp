#include "efi/stub.h"
