-- The sim's data set: :days days of 50 articles each, today included (spread
-- over the hours so far), bodies of about 2 KB of HTML. Run as the superuser
-- in talmeraweb on the primary; the replicas get it by streaming.
\set ON_ERROR_STOP 1
set timezone = 'UTC';
create table articles (
  id bigint primary key,
  title text not null,
  content text not null,
  slug text not null,
  original_url text not null,
  source_id bigint not null,
  created_at timestamptz not null
);
grant select on articles to talmera;
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select n,
       'Vijest broj ' || n || ': "' || left(md5(n::text), 10) || '" & reakcije',
       (select string_agg('<p>Izvještaj ' || left(md5(n::text || p::text), 10) ||
                          ' donosi detalje o događaju, izjave svjedoka i ' ||
                          '<a href="https://example.com/tema/' || p || '">pozadinu</a>. ' ||
                          repeat('Reporteri navode da je situacija pod kontrolom, a nadležni ' ||
                                 'najavljuju nove informacije tokom dana. ', 3) || '</p>',
                          E'\n')
          from generate_series(1, 6) p),
       'vijest-' || n || '-' || left(md5(n::text), 8),
       'https://example.com/vijesti/' || n,
       1 + n % 5,
       case when k = 0
         then date_trunc('day', now()) + (now() - date_trunc('day', now())) * i / 60
         else date_trunc('day', now()) - k * interval '1 day' + i * interval '25 minutes'
       end
  from generate_series(0, :days - 1) k,
       generate_series(0, 49) i,
       lateral (select (:days - 1 - k) * 50 + i + 1 as n) num;
create index on articles (created_at);
analyze articles;
