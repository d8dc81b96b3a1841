# gnuplot -e "resdir='DIR'; outfile='offsets.png'" plot.gp
set terminal pngcairo size 900,700 font ",11"
set output outfile
set title "kairon, 250 hosts: clock offsets from the top master after each round"
set xlabel "round"
set ylabel "offset from the top master (ms)"
set logscale y
set grid
set key below maxcols 2
set xtics 1
set xtics add ("start" -1, "joined" 0)
set xrange [-1.2:*]
set arrow from graph 0, first 5 to graph 1, first 5 nohead dt 3 lc rgb "gray40"
set label "5 ms" at graph 0.01, first 6 tc rgb "gray40"
f(n) = sprintf("%s/%s.dat", resdir, n)
plot f("one-instant")   u 1:2 w lp lw 2 pt 7 lc 1 t "one net, at once: largest", \
     f("one-instant")   u 1:3 w lp lw 1 pt 6 dt 2 lc 1 t "one net, at once: median", \
     f("chain-instant") u 1:2 w lp lw 2 pt 5 lc 2 t "5 chained nets, at once: largest", \
     f("chain-instant") u 1:3 w lp lw 1 pt 4 dt 2 lc 2 t "5 chained nets, at once: median", \
     f("one-kernel")    u 1:2 w lp lw 2 pt 9 lc 3 t "one net, kernel rate (settled): largest", \
     f("one-kernel")    u 1:3 w lp lw 1 pt 8 dt 2 lc 3 t "one net, kernel rate (settled): median", \
     f("chain-kernel")  u 1:2 w lp lw 2 pt 13 lc 4 t "5 chained nets, kernel rate (settled): largest", \
     f("chain-kernel")  u 1:3 w lp lw 1 pt 12 dt 2 lc 4 t "5 chained nets, kernel rate (settled): median"
