#!/usr/bin/env bash
# Draws the skin's images (run by hand after a change; the PNGs are committed).
set -euo pipefail
cd "$(dirname "$0")/../skin/img"
IM=/usr/bin/convert

# Close button, 40x40: a cross, with a tinted square when hot or pushed.
close() {  # out bg cross
  "$IM" -size 40x40 xc:"$2" -stroke "$3" -strokewidth 2 -draw "line 14,14 26,26" -draw "line 26,14 14,26" \
    -define png:exclude-chunks=date,time -strip "$1"
}
close close_normal.png none '#8A8F99'
close close_hot.png '#E9ECF1' '#4A4F59'
close close_pushed.png '#D5DAE1' '#2A2F39'
close close_disabled.png none '#D0D3D8'

# Buttons, 88x32, rounded.
button() {  # out fill stroke
  "$IM" -size 88x32 xc:none -fill "$2" -stroke "$3" -strokewidth 1 -draw "roundrectangle 0.5,0.5 87.5,31.5 4,4" \
    -define png:exclude-chunks=date,time -strip "$1"
}
button primary_normal.png '#2D7DF6' '#2D7DF6'
button primary_hot.png '#4C91F8' '#4C91F8'
button primary_pushed.png '#1F64CC' '#1F64CC'
button primary_disabled.png '#A9C8F8' '#A9C8F8'
button secondary_normal.png '#FFFFFF' '#C9CED6'
button secondary_hot.png '#F3F6FA' '#A9B0BB'
button secondary_pushed.png '#E6EAF0' '#8D95A2'
button secondary_disabled.png '#FFFFFF' '#E3E6EA'

# Feedback icon, 16x16: a speech bubble.
"$IM" -size 16x16 xc:none -fill '#2D7DF6' -draw "roundrectangle 1,2 14,11 3,3" -draw "polygon 4,10 8,10 4,14" \
  -fill white -draw "rectangle 4,6 5,7" -draw "rectangle 7,6 8,7" -draw "rectangle 10,6 11,7" \
  -define png:exclude-chunks=date,time -strip feedback.png

# Check box, 16x16, off and on.
"$IM" -size 16x16 xc:none -fill white -stroke '#A9B0BB' -draw "roundrectangle 0.5,0.5 15.5,15.5 2,2" \
  -define png:exclude-chunks=date,time -strip check_off.png
"$IM" -size 16x16 xc:none -fill '#2D7DF6' -stroke '#2D7DF6' -draw "roundrectangle 0.5,0.5 15.5,15.5 2,2" \
  -stroke white -strokewidth 2 -fill none -draw "polyline 4,8 7,11 12,5" \
  -define png:exclude-chunks=date,time -strip check_on.png

# The application icon, 48x48: a harbour-blue tile with a white play mark.
"$IM" -size 48x48 xc:none -fill '#2D7DF6' -draw "roundrectangle 0,0 47,47 10,10" \
  -fill white -draw "polygon 18,13 36,24 18,35" \
  -define png:exclude-chunks=date,time -strip ../icon.png

# The install window: backgrounds of the main and the custom card, the
# product logo, the install button and the expand arrows.
"$IM" -size 664x480 gradient:'#EAF2FF'-'#FFFFFF' -define png:exclude-chunks=date,time -strip bkg_main.png
"$IM" -size 664x596 gradient:'#EAF2FF'-'#FFFFFF' -fill '#F5F7FA' -draw "rectangle 0,480 663,595" \
  -define png:exclude-chunks=date,time -strip bkg_custom_install.png
"$IM" -size 96x96 xc:none -fill '#2D7DF6' -draw "roundrectangle 0,0 95,95 20,20" \
  -fill white -draw "polygon 36,26 72,48 36,70" -define png:exclude-chunks=date,time -strip logo.png
main_btn() {  # out fill
  "$IM" -size 200x44 xc:none -fill "$2" -draw "roundrectangle 0,0 199,43 22,22" \
    -define png:exclude-chunks=date,time -strip "$1"
}
main_btn main_btn_normal.png '#2D7DF6'
main_btn main_btn_hover.png '#4C91F8'
main_btn main_btn_disable.png '#A9C8F8'
arrow() {  # out colour points
  "$IM" -size 16x16 xc:none -stroke "$2" -strokewidth 2 -fill none -draw "polyline $3" \
    -define png:exclude-chunks=date,time -strip "$1"
}
arrow expand_down_btn_normal.png '#8A8F99' "3,6 8,11 13,6"
arrow expand_down_btn_hover.png '#2D7DF6' "3,6 8,11 13,6"
arrow expand_up_btn_normal.png '#8A8F99' "3,10 8,5 13,10"
arrow expand_up_btn_hover.png '#2D7DF6' "3,10 8,5 13,10"
# Carousel dots, 10x10.
"$IM" -size 10x10 xc:none -fill '#C9CED6' -draw "circle 5,5 5,1" -define png:exclude-chunks=date,time -strip \
  carousel_disable_btn.png
"$IM" -size 10x10 xc:none -fill '#2D7DF6' -draw "circle 5,5 5,1" -define png:exclude-chunks=date,time -strip \
  carousel_enable_btn.png
# The installing card's default carousel, 664x400: four tinted panels, each
# with a different shape.
carousel() {  # out top bottom shape
  "$IM" -size 664x400 gradient:"$2"-"$3" -fill '#FFFFFF' -draw "$4" \
    -define png:exclude-chunks=date,time -strip "$1"
}
carousel carousel_0.png '#DCE9FF' '#F7FAFF' "circle 332,180 332,110"
carousel carousel_1.png '#DFF5EA' '#F7FCF9' "rectangle 262,110 402,250"
carousel carousel_2.png '#FFF0DC' '#FFFAF3' "polygon 332,100 412,250 252,250"
carousel carousel_3.png '#F0E6FF' '#FAF7FF' "roundrectangle 242,120 422,240 30,30"
# The default app image, 96x96: a grey tile with a play mark.
"$IM" -size 96x96 xc:none -fill '#8A8F99' -draw "roundrectangle 0,0 95,95 20,20" \
  -fill white -draw "polygon 36,26 72,48 36,70" -define png:exclude-chunks=date,time -strip sdk_bcc.png
# Minimise button, 40x40.
"$IM" -size 40x40 xc:none -stroke '#8A8F99' -strokewidth 2 -draw "line 14,20 26,20" \
  -define png:exclude-chunks=date,time -strip mini_normal.png
"$IM" -size 40x40 xc:'#E9ECF1' -stroke '#4A4F59' -strokewidth 2 -draw "line 14,20 26,20" \
  -define png:exclude-chunks=date,time -strip mini_hot.png
