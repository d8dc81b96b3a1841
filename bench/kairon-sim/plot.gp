# gnuplot -e "datafile='FILE'; outfile='offsets.png'" plot.gp
# FILE: hours, largest |offset|, median |offset|, then twelve hosts' offsets
# (ms from the top master), one line per round of the top master.
set terminal pngcairo size 1000,620 font ",11"
set output outfile
set title "kairon in the simulator: 250 hosts on one network, drifts spread over +-50 ppm, 24 h"
set xlabel "hours"
set ylabel "offset from the top master, sampled before each round (ms)"
set grid
set key below maxcols 4
set xrange [0:24]
set xtics 2
set arrow from graph 0, first 24 to graph 1, first 24 nohead dt 2 lc rgb "gray30"
set yrange [-34:34]
set label "+-24 ms: drift spread x round interval" at graph 0.70, first -27.5 tc rgb "gray30"
set arrow from graph 0, first -24 to graph 1, first -24 nohead dt 2 lc rgb "gray30"
plot for [i=4:15] datafile u 1:i w l lw 0.8 lc rgb "#9db8d0" notitle, \
     datafile u 1:2 w l lw 2 lc rgb "#c0392b" t "largest |offset|", \
     datafile u 1:3 w l lw 2 lc rgb "#2c3e50" t "median |offset|", \
     NaN w l lw 0.8 lc rgb "#9db8d0" t "12 of the hosts"
