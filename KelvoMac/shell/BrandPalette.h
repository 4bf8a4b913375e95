// The application's colours. Each is made once per process, on first use, and shared by every
// screen; the pairs resolve to their light or dark value where they are drawn.
#pragma once

#include "KelvoMac/shell/BrandColor.h"

namespace kelvo::BrandPalette {

const BrandColor& accent();
const BrandColor& ink();
const BrandColor& secondaryInk();
const BrandColor& caution();
const BrandColor& canvas();
const BrandColor& canvasGlow();
// A card drawn on the canvas: its fill and hairline border, apart from the canvas in both
// appearances, with every text colour above at 4.5:1 or more on the fill.
const BrandColor& canvasCard();
const BrandColor& canvasCardBorder();
// Text that reports a failure, readable on the window, on cards and on the canvas.
const BrandColor& failureText();
// Fixed colours of the primary action: its tint and the label of an enabled one.
const BrandColor& actionTint();
const BrandColor& actionLabel();

}  // namespace kelvo::BrandPalette
