# Draws bench/run's figures: the latency distribution of each proxy, and the upstream requests
# each round caused. Variables from the command line: dir (data files), out (PNG), delay, paths.
set terminal pngcairo size 1200,480 font "sans,11"
set output out
set multiplot layout 1,2

set title "Latency by percentile (wrk, 1,000 connections)"
set xlabel "percentile"
set ylabel "latency (ms)"
set key top left
set grid
set yrange [0:*]
set xrange [0:100]
plot dir."/proxy-latency.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#9400d3" title "inflight-proxy", \
     dir."/nginx-latency.dat" using 1:2 with linespoints lw 2 pt 4 lc rgb "#009e73" title "nginx proxy\\_cache\\_lock", \
     dir."/varnish-latency.dat" using 1:2 with linespoints lw 2 pt 6 lc rgb "#e69f00" title "Varnish", \
     delay with lines dt 2 lc "gray" title "origin delay"

set title "Upstream requests per round (a round: one origin delay)"
set xlabel "round"
set ylabel "requests reaching the origin"
set yrange [0:paths * 2]
set xrange [*:*]
# nginx and Varnish first, in large open marks, so that the proxy's points on the same values stay visible.
plot paths with lines dt 2 lc "gray" title "hot paths per round", \
     dir."/nginx-rounds.dat" using 1:2 with linespoints lw 2 pt 4 ps 2 lc rgb "#009e73" title "nginx proxy\\_cache\\_lock", \
     dir."/varnish-rounds.dat" using 1:2 with linespoints lw 2 pt 6 ps 1.5 lc rgb "#e69f00" title "Varnish", \
     dir."/proxy-rounds.dat" using 1:2 with linespoints lw 2 pt 7 ps 1 lc rgb "#9400d3" title "inflight-proxy"

unset multiplot
